// The names of the state database's top-level buckets.
#pragma once

#include <string_view>

namespace pivra::database {

// Read position per source stream, under the checkpoint key encoding.
inline constexpr std::string_view kCheckpointsBucket = "checkpoints";
// One nested bucket per file source name, identity key to identity value.
inline constexpr std::string_view kIdentitiesV2Bucket = "identitiesV2";
// The older layout: identity key to the file ID for the whole agent.
inline constexpr std::string_view kIdentitiesBucket = "identities";

}  // namespace pivra::database
