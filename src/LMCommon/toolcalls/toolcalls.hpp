// Tool calls: tool declarations and their schemas, the parser of each model family's call syntax, the
// processor that finds calls in streamed text, and checking and repairing their arguments.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/toolcalls/ATEMToolCallParser.hpp>
#include <LMCommon/toolcalls/BareKeyJSONParser.hpp>
#include <LMCommon/toolcalls/GLM4ToolCallParser.hpp>
#include <LMCommon/toolcalls/GemmaFunctionParser.hpp>
#include <LMCommon/toolcalls/JSONLeadingObjectScanner.hpp>
#include <LMCommon/toolcalls/JSONPrefixScanner.hpp>
#include <LMCommon/toolcalls/JSONToolCallParser.hpp>
#include <LMCommon/toolcalls/KimiK2ToolCallParser.hpp>
#include <LMCommon/toolcalls/Llama3ToolCallParser.hpp>
#include <LMCommon/toolcalls/MiniMaxM2ToolCallParser.hpp>
#include <LMCommon/toolcalls/MistralToolCallParser.hpp>
#include <LMCommon/toolcalls/PythonicToolCallParser.hpp>
#include <LMCommon/toolcalls/Qwen35ToolCallParser.hpp>
#include <LMCommon/toolcalls/QwenXMLPayloadScanner.hpp>
#include <LMCommon/toolcalls/RejectedToolCall.hpp>
#include <LMCommon/toolcalls/StructuredTextScanner.hpp>
#include <LMCommon/toolcalls/TextToolCallRecoveryScanner.hpp>
#include <LMCommon/toolcalls/TextToolTokenLoopHandler.hpp>
#include <LMCommon/toolcalls/TokenizerToolCallConfiguration.hpp>
#include <LMCommon/toolcalls/ToolArgumentCoercion.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>
#include <LMCommon/toolcalls/ToolCallExecution.hpp>
#include <LMCommon/toolcalls/ToolCallFormat.hpp>
#include <LMCommon/toolcalls/ToolCallFrameEnd.hpp>
#include <LMCommon/toolcalls/ToolCallParser.hpp>
#include <LMCommon/toolcalls/ToolCallPolicy.hpp>
#include <LMCommon/toolcalls/ToolCallProcessor.hpp>
#include <LMCommon/toolcalls/ToolCallText.hpp>
#include <LMCommon/toolcalls/ToolError.hpp>
#include <LMCommon/toolcalls/ToolParameter.hpp>
#include <LMCommon/toolcalls/ToolSchemaHelpers.hpp>
#include <LMCommon/toolcalls/ToolSchemaValidator.hpp>
#include <LMCommon/toolcalls/XMLFunctionParser.hpp>
