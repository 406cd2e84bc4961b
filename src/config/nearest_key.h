#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay::config {

// The known key an unknown one was most likely meant to be, or nothing when none is close.
// Names are full dotted paths ("google.credentials_path"). Close means, for the last part of
// the name: the same letters once "_" and "-" are left out (projectid, project-id), in any
// section (a google key written under server); or, within the same section, a small edit
// distance for the length (credentals_path, prot), or the whole of the known name's leading or
// trailing "_"-separated words when only one known name fits (dataset_id, store). Earlier
// known keys win ties.
std::optional<std::string> NearestKey(std::string_view unknown,
                                      const std::vector<std::string>& known);

}  // namespace relay::config
