/*
 * Converts a layout to and from JSON, one toJSON and fromJSON pair for each type. Encoding starts
 * from the layout and works down through the tree and the panes to the tabs; decoding follows the
 * same shape. Tabs and nodes are tagged objects: caseKey finds the tag, inner fetches the object
 * under it, and the fields are read from there. A key name changed on one side must change on the
 * other, or stored layouts no longer read back.
 */
#include <Orvane/workspace/WorkspaceLayoutCoding.hpp>

#include <array>

namespace Orvane {

using OrvaneCore::DecodingError;
using OrvaneCore::JSON;
using OrvaneCore::JSONDecoder;
using OrvaneCore::JSONEncoder;

namespace {

// The one case key of a tagged object, of those the type knows; other keys
// beside it are ignored.
template <std::size_t N>
std::string_view caseKey(const JSON& j, const std::array<std::string_view, N>& cases) {
  // Checked before the lookups so that a value of another type is reported as a decoding error.
  if (!j.is_object()) throw DecodingError::typeMismatch("Expected an object.");
  std::string_view found;
  int count = 0;
  for (auto name : cases)
    if (j.contains(std::string(name))) {
      found = name;
      ++count;
    }
  // No known key and several known keys both fail: {"main": {}, "file": {}} counts 2 and is
  // rejected, while {"main": {}, "other": 1} counts 1 and passes.
  if (count != 1) throw DecodingError::typeMismatch("Invalid number of keys found, expected one.");
  return found;
}

const JSON& inner(const JSON& j, std::string_view key) {
  // Callers pass a key that caseKey has just found, so it is present.
  const JSON& value = j.at(std::string(key));
  if (!value.is_object()) throw DecodingError::typeMismatch("Expected an object.");
  return value;
}

}  // namespace

JSON toJSON(const WorkspaceTab& tab, const JSONEncoder&) {
  // A main tab has no data but still writes an empty object under its key, because inner rejects a
  // value that is not an object.
  JSON out = JSON::object();
  if (const auto* f = tab.asFile())
    out["file"] = JSON{{"path", f->path}};
  else if (const auto* t = tab.asTerminal())
    out["terminal"] = JSON{{"id", t->id.uuidString()}, {"cwd", t->cwd}};
  else
    out["main"] = JSON::object();
  return out;
}

JSON toJSON(const WorkspaceNode& node, const JSONEncoder& e) {
  JSON out = JSON::object();
  if (const auto* p = node.paneID()) {
    // "_0" is the key fromJSON reads the pane id from, so the two must stay the same.
    out["pane"] = JSON{{"_0", p->uuidString()}};
    return out;
  }
  const auto& s = *node.asSplit();
  JSON split = JSON::object();
  split["id"] = s.id.uuidString();
  split["axis"] = std::string(rawValue(s.axis));
  // Children are nodes themselves, so a nested split takes this same tagged form at each level.
  split["children"] = e.value(s.children);
  out["split"] = std::move(split);
  return out;
}

JSON toJSON(const WorkspacePane& pane, const JSONEncoder& e) {
  JSON out = JSON::object();
  e.put(out, "id", pane.id);
  e.put(out, "tabs", pane.tabs);
  e.put(out, "activeTabID", pane.activeTabID);
  return out;
}

JSON toJSON(const WorkspaceLayoutState& layout, const JSONEncoder& e) {
  JSON out = JSON::object();
  e.put(out, "root", layout.root);
  e.put(out, "panes", layout.panes);
  e.put(out, "focusedPaneID", layout.focusedPaneID);
  return out;
}

void fromJSON(const JSON& j, const JSONDecoder& d, WorkspaceTab& tab) {
  static constexpr std::array<std::string_view, 3> cases{"main", "file", "terminal"};
  // caseKey returns one of the listed names or throws, which is why the last branch can take
  // "terminal" without testing for it.
  const auto key = caseKey(j, cases);
  const JSON& value = inner(j, key);
  if (key == "main")
    tab = WorkspaceTab::main();
  else if (key == "file")
    tab = WorkspaceTab::file(d.field<std::string>(value, "path"));
  else
    tab = WorkspaceTab::terminal(d.field<UUID>(value, "id"), d.field<std::string>(value, "cwd"));
}

void fromJSON(const JSON& j, const JSONDecoder& d, WorkspaceNode& node) {
  static constexpr std::array<std::string_view, 2> cases{"pane", "split"};
  const auto key = caseKey(j, cases);
  const JSON& value = inner(j, key);
  if (key == "pane") {
    node = WorkspaceNode::pane(d.field<UUID>(value, "_0"));
    return;
  }
  const auto id = d.field<UUID>(value, "id");
  const auto axis = workspaceAxis(d.field<std::string>(value, "axis"));
  // The fields are read into locals and the axis is checked before node is assigned, so an unknown
  // axis leaves node as it was.
  if (!axis) throw DecodingError::dataCorrupted("Cannot initialize WorkspaceAxis from invalid String value.");
  node = WorkspaceNode::split(id, *axis, d.field<std::vector<WorkspaceNode>>(value, "children"));
}

void fromJSON(const JSON& j, const JSONDecoder& d, WorkspacePane& pane) {
  // Reads the active id without checking that it names one of the tabs; sanitized settles that.
  pane.id = d.field<UUID>(j, "id");
  pane.tabs = d.field<std::vector<WorkspaceTab>>(j, "tabs");
  pane.activeTabID = d.optionalField<std::string>(j, "activeTabID");
}

void fromJSON(const JSON& j, const JSONDecoder& d, WorkspaceLayoutState& layout) {
  // Tree and panes are read independently. Whether each leaf has a pane record, and whether the
  // focused id exists, is left to sanitized.
  layout.root = d.field<WorkspaceNode>(j, "root");
  layout.panes = d.field<std::vector<WorkspacePane>>(j, "panes");
  layout.focusedPaneID = d.optionalField<UUID>(j, "focusedPaneID");
}

std::string encodeWorkspaceLayout(const WorkspaceLayoutState& layout) { return JSONEncoder{}.encode(layout); }

WorkspaceLayoutState decodeWorkspaceLayout(std::string_view text) {
  return JSONDecoder{}.decode<WorkspaceLayoutState>(text);
}

}  // namespace Orvane
