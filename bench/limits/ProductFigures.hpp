// The quantised products alone at the model's shapes, against the same
// limits: a decode-shaped product (one activation row, weights cycled
// through more memory than the caches hold) as a fraction of the read
// bandwidth, and a prompt-shaped one (512 rows) as a fraction of the int8
// peak, on the pool with as many threads as cores given. `cached`: one copy
// of each matrix, read again and again from the caches, which shows the
// kernel's own speed apart from memory's.
#pragma once

#include <string>
#include <vector>

namespace limits {

// `only`: the shapes to time by name ("q", "kv", "gate/up", "down", "head",
// "gate+up"), all when empty.
void printProductFigures(const std::vector<int>& cores, bool cached, const std::vector<std::string>& only);

// The cost of handing one job to the pool on these cores and waiting for it.
void printDispatchFigure(const std::vector<int>& cores);

}  // namespace limits
