// The whole array library in one include: the Array type and its operations
// grouped by family, evaluation entry points, memory counters and file I/O.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Conv.hpp>
#include <arrays/Creation.hpp>
#include <arrays/Dtype.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Fast.hpp>
#include <arrays/Gradients.hpp>
#include <arrays/GatherMatmul.hpp>
#include <arrays/Hadamard.hpp>
#include <arrays/Indexing.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>
#include <arrays/Memory.hpp>
#include <arrays/Module.hpp>
#include <arrays/Optimizers.hpp>
#include <arrays/Quantized.hpp>
#include <arrays/Random.hpp>
#include <arrays/Reductions.hpp>
#include <arrays/Safetensors.hpp>
#include <arrays/Transforms.hpp>
