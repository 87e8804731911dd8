// The whole array library in one include: the Array type and its operations
// grouped by family, evaluation entry points, memory counters and file I/O.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Creation.hpp>
#include <arrays/Dtype.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Indexing.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Memory.hpp>
#include <arrays/Reductions.hpp>
#include <arrays/Safetensors.hpp>
#include <arrays/Transforms.hpp>
