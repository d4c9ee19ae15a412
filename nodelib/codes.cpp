// The public header's named result codes are the protocol's own.
#include "nodelib/codes.h"
#include "nodelib/kwDllNode.h"

#include <initializer_list>
#include <utility>

namespace kw::node {
namespace {

constexpr bool allEqual(std::initializer_list<std::pair<unsigned, unsigned>> pairs) {
    for (const auto& [a, b] : pairs)
        if (a != b) return false;
    return true;
}

static_assert(allEqual({{KW_RESULT_SUCCESS, kSuccess},
                        {KW_RESULT_SYSTEM_ERROR, kSystemError},
                        {KW_RESULT_BAD_PARAM, kBadParam},
                        {KW_RESULT_BAD_CLASS, kBadClass},
                        {KW_RESULT_BAD_METHOD, kBadMethod},
                        {KW_RESULT_BAD_OBJECT, kBadObject},
                        {KW_RESULT_BAD_STATUS, kBadStatus},
                        {KW_RESULT_BAD_FILE, kBadFile},
                        {KW_RESULT_BAD_USER, kBadUser},
                        {KW_RESULT_BAD_PASS, kBadPass},
                        {KW_RESULT_NO_LOGIN, kNoLogin},
                        {KW_RESULT_NETWORK, kNetwork},
                        {KW_RESULT_TIMEOUT, kTimeout},
                        {KW_RESULT_TIMEOUT + 1, proto::kResultCodeCount}}),
              "kwDllNode.h names the result codes of proto/result_codes.h");
static_assert(allEqual({{KW_METHOD_LOGIN, kMethodLogin}, {KW_METHOD_PING, kMethodPing}}),
              "kwDllNode.h names the methods of nodelib/codes.h");

} // namespace
} // namespace kw::node
