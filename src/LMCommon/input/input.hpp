// What goes into a model: user input (text, chat messages, images, video, audio), the message maps
// chat templates receive, and the processors that turn it into model input.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/input/Chat.hpp>
#include <LMCommon/input/JoinedMessageContents.hpp>
#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/input/MediaProcessing.hpp>
#include <LMCommon/input/MessageGenerator.hpp>
#include <LMCommon/input/MessageGeneratorUserInputProcessor.hpp>
#include <LMCommon/input/StandInUserInputProcessor.hpp>
#include <LMCommon/input/UserInput.hpp>
#include <LMCommon/input/UserInputError.hpp>
#include <LMCommon/input/UserInputMedia.hpp>
#include <LMCommon/input/UserInputProcessor.hpp>
