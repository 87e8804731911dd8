// The token-framed output formats (gpt_oss and atem models write their whole output in frames):
// reading the frames and turning them into text, reasoning and tool-call events.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/frames/FrameControlTokens.hpp>
#include <LMCommon/frames/FrameEventDelivery.hpp>
#include <LMCommon/frames/FrameHeaderWords.hpp>
#include <LMCommon/frames/HarmonyFrames.hpp>
#include <LMCommon/frames/HarmonyStreamAdapter.hpp>
#include <LMCommon/frames/OnyxFrames.hpp>
#include <LMCommon/frames/OnyxStreamAdapter.hpp>
