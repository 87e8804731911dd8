// Reading and writing the agent-session records as JSON text: the records'
// own snake_case keys, fields without a value left out, the keys of every
// object sorted, UUIDs in upper case (read in either case). A body that can't
// be read throws OrvaneCore::DecodingError, whose description names the fault.
#pragma once

#include <APIServerKit/agent/HeadlessAgentAPI.hpp>

#include <string>
#include <string_view>

namespace APIServerKit::HeadlessAgentJSON {

using namespace HeadlessAgentAPI;

// Compact text with sorted keys.
std::string text(const CreateSessionRequest&);
std::string text(const SessionResponse&);
std::string text(const SessionStatus&);
std::string text(const ProjectList&);
std::string text(const MessageRequest&);
std::string text(const ApprovalDecisionRequest&);
std::string text(const ProgressEvent&);

template <class T>
T read(std::string_view json);

// Request bodies (the create body with its custom reading of the prompt).
template <>
CreateSessionRequest read<CreateSessionRequest>(std::string_view);
template <>
MessageRequest read<MessageRequest>(std::string_view);
template <>
ApprovalDecisionRequest read<ApprovalDecisionRequest>(std::string_view);
// Replies and events, read back by clients and tests.
template <>
SessionResponse read<SessionResponse>(std::string_view);
template <>
SessionStatus read<SessionStatus>(std::string_view);
template <>
ProjectList read<ProjectList>(std::string_view);
template <>
ProgressEvent read<ProgressEvent>(std::string_view);

}  // namespace APIServerKit::HeadlessAgentJSON
