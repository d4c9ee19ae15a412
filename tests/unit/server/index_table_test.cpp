// The session index and the sets that cost nothing while empty, against the standard
// containers as the model.
#include "server/index_table.h"
#include "server/lazy_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kw::server {
namespace {

struct Value {
    explicit Value(std::uint32_t k) : key(k) {}
    std::uint32_t key;
};

template <class Table>
void expectSame(const Table& table, const std::unordered_map<std::uint32_t, int>& model) {
    ASSERT_EQ(table.size(), model.size());
    std::size_t visited = 0;
    table.forEach([&](std::uint32_t key, const Value& v) {
        ++visited;
        EXPECT_EQ(v.key, key);
        EXPECT_TRUE(model.contains(key)) << key;
    });
    EXPECT_EQ(visited, model.size());
    for (const auto& [key, unused] : model) {
        const Value* v = table.find(key);
        ASSERT_NE(v, nullptr) << key;
        EXPECT_EQ(v->key, key);
    }
}

// Keys drawn from a small range collide in their home slots and in long runs, so every erase
// has to shift a run back across other keys' homes and the array's wrap-around.
struct Churn {
    const char* name;
    std::uint32_t keyRange; // 0: any 32-bit key
    int operations;
    int eraseShare; // percent of operations that erase
};

class IndexChurn : public ::testing::TestWithParam<Churn> {};

// make(key): what the table holds for a new key.
template <class Table, class Make>
void churn(const Churn& c, Make make) {
    std::mt19937 rng(12345);
    Table table;
    std::unordered_map<std::uint32_t, int> model;
    std::vector<std::uint32_t> keys;
    for (int op = 0; op < c.operations; ++op) {
        const bool erase = !keys.empty() && static_cast<int>(rng() % 100) < c.eraseShare;
        if (erase) {
            const std::size_t at = rng() % keys.size();
            const std::uint32_t key = keys[at];
            keys[at] = keys.back();
            keys.pop_back();
            ASSERT_TRUE(table.erase(key));
            model.erase(key);
            ASSERT_FALSE(table.contains(key));
            ASSERT_FALSE(table.erase(key)) << "erased twice";
        } else {
            const std::uint32_t key = c.keyRange ? rng() % c.keyRange
                                                 : static_cast<std::uint32_t>(rng());
            if (model.contains(key)) {
                ASSERT_TRUE(table.contains(key));
                continue;
            }
            ASSERT_FALSE(table.contains(key));
            table.insert(key, make(key));
            model[key] = 0;
            keys.push_back(key);
        }
        if (op % 97 == 0) expectSame(table, model);
    }
    expectSame(table, model);
    // Drained to nothing: every key leaves, and the table still answers for any key.
    for (std::uint32_t key : keys) ASSERT_TRUE(table.erase(key));
    EXPECT_EQ(table.size(), 0u);
    for (std::uint32_t key : keys) EXPECT_EQ(table.find(key), nullptr);
}

TEST_P(IndexChurn, MatchesTheModelAfterEveryStep) {
    churn<IndexTable<Value>>(GetParam(),
                             [](std::uint32_t k) { return std::make_unique<Value>(k); });
}

// A view that holds plain pointers to values owned elsewhere (an event loop's sessions): a
// pointer moved back along a run must leave its old slot free, as a unique_ptr does.
TEST_P(IndexChurn, AViewOfPlainPointersMatchesTheModelToo) {
    std::unordered_map<std::uint32_t, std::unique_ptr<Value>> owner;
    churn<IndexTable<Value, Value*>>(GetParam(), [&](std::uint32_t k) {
        auto& v = owner[k];
        if (!v) v = std::make_unique<Value>(k);
        return v.get();
    });
}

INSTANTIATE_TEST_SUITE_P(Table, IndexChurn,
                         ::testing::Values(Churn{"RandomKeys", 0, 20000, 40},
                                           Churn{"DenseKeys", 3000, 20000, 45},
                                           Churn{"GrowThenShrink", 0, 30000, 10},
                                           Churn{"MostlyErase", 500, 20000, 70},
                                           Churn{"KeyZero", 2, 200, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IndexTable, GrowsAndShrinksBackUnderAFillAndDrain) {
    IndexTable<Value> table;
    const std::size_t empty = table.slots();
    for (std::uint32_t k = 1; k <= 100000; ++k)
        table.insert(k * 7919u, std::make_unique<Value>(k * 7919u));
    EXPECT_GE(table.slots(), 2 * table.size()) << "at most half full";
    for (std::uint32_t k = 1; k <= 100000; ++k) ASSERT_TRUE(table.erase(k * 7919u));
    EXPECT_EQ(table.slots(), empty);
}

template <class Set>
class LazySets : public ::testing::Test {};
using SetTypes = ::testing::Types<std::set<std::uint32_t>, std::unordered_set<std::uint32_t>>;
TYPED_TEST_SUITE(LazySets, SetTypes);

TYPED_TEST(LazySets, BehavesAsTheSetThroughEmptyAndBack) {
    LazySet<TypeParam> lazy;
    TypeParam model;
    auto same = [&] {
        EXPECT_EQ(lazy.size(), model.size());
        EXPECT_EQ(lazy.empty(), model.empty());
        EXPECT_EQ(TypeParam(lazy.begin(), lazy.end()), model);
    };
    same();
    EXPECT_FALSE(lazy.contains(1));
    EXPECT_EQ(lazy.erase(1), 0u) << "erasing from an empty set";
    lazy.clear();
    same();
    for (int round = 0; round < 3; ++round) {
        for (std::uint32_t v : {5u, 9u, 5u, 1u}) {
            EXPECT_EQ(lazy.insert(v).second, model.insert(v).second);
            same();
        }
        EXPECT_TRUE(lazy.contains(9));
        for (std::uint32_t v : {9u, 9u, 5u, 1u}) {
            EXPECT_EQ(lazy.erase(v), model.erase(v));
            same();
        }
        EXPECT_FALSE(lazy.contains(5));
        lazy.insert(3);
        model.insert(3);
        lazy.clear();
        model.clear();
        same();
    }
}

} // namespace
} // namespace kw::server
