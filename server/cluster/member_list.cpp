/*
 * Reduces the member table to the members a node could log in to, ordered by load, with each key
 * replaced by its SHA-256 fingerprint.
 */
#include "server/cluster/member_list.h"

#include "server/cluster/front.h"
#include "server/cluster/signing.h"

#include <algorithm>

namespace kw::server::cluster {

proto::MemberList listMembers(const MemberTable& table) {
    std::vector<const Member*> live;
    for (const std::string& name : table.names()) {
        const Member* m = table.find(name);
        // Drops fronts, whose capacity is 0, and full members, such as 50 of 50.
        if (!m || m->last.capacity == 0 || m->load() >= m->last.capacity) continue;
        if (m->last.key.empty() || name.size() > proto::kMaxMemberName ||
            m->last.address.size() > proto::kMaxMemberAddress || !reachableAddress(m->last.address))
            continue;
        live.push_back(m);
    }
    // As the front picks: the lowest sessions / capacity first, the lower name on a tie.
    std::stable_sort(live.begin(), live.end(), [](const Member* a, const Member* b) {
        // Compares fractions without dividing: 30 of 100 goes before 10 of 20, as 30*20 = 600 is
        // less than 10*100 = 1000.
        return std::uint64_t{a->load()} * b->last.capacity <
               std::uint64_t{b->load()} * a->last.capacity;
    });
    proto::MemberList list;
    for (const Member* m : live) {
        // Checked per entry added, so a member skipped for an unusable key takes no place in the
        // list.
        if (list.members.size() == proto::kMaxListedMembers) break;
        const auto key = publicKeyFromHex(m->last.key);
        if (!key) continue;
        list.members.push_back({m->last.name, m->last.address, proto::sha256(*key)});
    }
    return list;
}

proto::Bytes encodeMemberList(const MemberTable& table) {
    const proto::MemberList list = listMembers(table);
    return list.members.empty() ? proto::Bytes{} : proto::encode(list);
}

} // namespace kw::server::cluster
