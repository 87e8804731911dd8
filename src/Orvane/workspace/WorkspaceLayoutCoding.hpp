// The stored form of a workspace layout: compact JSON whose tabs and nodes
// are objects with exactly one case key ("main", "file", "terminal"; "pane",
// "split"). Reading ignores keys it does not know and fails the whole read on
// anything else that is wrong.
#pragma once

#include <string>
#include <string_view>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <Orvane/workspace/WorkspaceLayout.hpp>

namespace Orvane {

std::string encodeWorkspaceLayout(const WorkspaceLayoutState& layout);
// Throws OrvaneCore::DecodingError.
WorkspaceLayoutState decodeWorkspaceLayout(std::string_view text);

OrvaneCore::JSON toJSON(const WorkspaceTab& tab, const OrvaneCore::JSONEncoder& e);
OrvaneCore::JSON toJSON(const WorkspaceNode& node, const OrvaneCore::JSONEncoder& e);
OrvaneCore::JSON toJSON(const WorkspacePane& pane, const OrvaneCore::JSONEncoder& e);
OrvaneCore::JSON toJSON(const WorkspaceLayoutState& layout, const OrvaneCore::JSONEncoder& e);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, WorkspaceTab& tab);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, WorkspaceNode& node);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, WorkspacePane& pane);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, WorkspaceLayoutState& layout);

}  // namespace Orvane
