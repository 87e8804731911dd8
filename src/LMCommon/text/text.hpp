// Unicode text helpers: boundaries of user-perceived characters, simple case mapping and trimming of
// white space.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/text/GraphemeClusters.hpp>
#include <LMCommon/text/UnicodeCase.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>
