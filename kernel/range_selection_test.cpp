// Which keys migrate to a peer and which are copied from it, for each state
// of the two copies.
#include "kernel/range_selection.hpp"

#include <gtest/gtest.h>

namespace kel::kernel {
namespace {

network::entry_metadata stamped(std::uint64_t time) {
    network::entry_metadata metadata;
    metadata.xmin.time = time;
    return metadata;
}

enum class there { absent, older, equal, newer, undescribed };

struct copy_case {
    const char* name;
    there remote;
    bool migrated;    // the local copy moves to the peer
    bool replicated;  // the peer's copy is pulled here (when it has one)
};

TEST(range_selection, each_state_of_the_peer_copy) {
    const std::vector<copy_case> cases{
        {"the peer lacks the key", there::absent, true, false},
        {"the peer's copy is older", there::older, true, false},
        {"both copies are equal", there::equal, false, false},
        {"the peer's copy is newer", there::newer, false, true},
        {"the peer listed the key but did not describe it", there::undescribed, false, false},
    };
    const id key{1, 2, 3, 4};
    const std::uint64_t local_time = 100;
    for (const copy_case& c : cases) {
        peer_metadata remote;
        const std::uint64_t times[] = {0, local_time - 1, local_time, local_time + 1, 0};
        const auto state = static_cast<std::size_t>(c.remote);
        if (c.remote == there::undescribed) remote.undescribed.insert(key);
        if (c.remote != there::absent && c.remote != there::undescribed) remote.described[key] = stamped(times[state]);
        const metadata_map local{{key, stamped(local_time)}};

        EXPECT_EQ(keys_to_migrate(remote, local).size(), c.migrated ? 1u : 0u) << c.name;
        EXPECT_EQ(keys_to_replicate(remote.described, local).size(), c.replicated ? 1u : 0u) << c.name;
    }
}

TEST(range_selection, keys_come_out_ascending_and_keys_only_the_peer_has_never_migrate) {
    peer_metadata remote;
    remote.described = {{id{0, 0, 0, 5}, stamped(7)}, {id{0, 0, 0, 9}, stamped(7)}};
    const metadata_map local{{id{0, 0, 0, 3}, stamped(7)}, {id{0, 0, 0, 5}, stamped(7)}, {id{0, 0, 0, 12}, stamped(1)}};
    EXPECT_EQ(keys_to_migrate(remote, local), (std::deque<id>{id{0, 0, 0, 3}, id{0, 0, 0, 12}}));
    EXPECT_EQ(keys_to_replicate(remote.described, {}), (std::deque<id>{id{0, 0, 0, 5}, id{0, 0, 0, 9}}));
}

}  // namespace
}  // namespace kel::kernel
