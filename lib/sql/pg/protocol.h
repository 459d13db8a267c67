// PostgreSQL protocol 3.0 names: the message type bytes of both directions, the codes of the
// authentication requests, the fields of an error report and the transaction states of
// ReadyForQuery. The two directions reuse letters ('D' is DataRow one way and Describe the
// other), so each has a namespace of its own.
#pragma once

#include <cstdint>

namespace sql::pg {

// The protocol version a startup message asks for: 3.0.
inline constexpr std::int32_t kProtocolVersion = 3 << 16;

// Messages from the server.
namespace backend {
inline constexpr char kAuthentication = 'R';  // with one of the auth:: codes
inline constexpr char kBackendKeyData = 'K';
inline constexpr char kBindComplete = '2';
inline constexpr char kCloseComplete = '3';
inline constexpr char kCommandComplete = 'C';
inline constexpr char kDataRow = 'D';
inline constexpr char kEmptyQueryResponse = 'I';
inline constexpr char kErrorResponse = 'E';
inline constexpr char kNegotiateProtocolVersion = 'v';
inline constexpr char kNoData = 'n';
inline constexpr char kNoticeResponse = 'N';
inline constexpr char kNotificationResponse = 'A';
inline constexpr char kParameterDescription = 't';
inline constexpr char kParameterStatus = 'S';
inline constexpr char kParseComplete = '1';
inline constexpr char kPortalSuspended = 's';
inline constexpr char kReadyForQuery = 'Z';
inline constexpr char kRowDescription = 'T';
}  // namespace backend

// Messages from the client (the startup message has no type byte).
namespace frontend {
inline constexpr char kBind = 'B';
inline constexpr char kDescribe = 'D';
inline constexpr char kDescribePortal = 'P';  // what Describe describes: a portal
inline constexpr char kExecute = 'E';
inline constexpr char kParse = 'P';
// PasswordMessage, and SASLInitialResponse and SASLResponse, which share its byte.
inline constexpr char kPassword = 'p';
inline constexpr char kSync = 'S';
inline constexpr char kTerminate = 'X';
}  // namespace frontend

// The code of an Authentication message.
namespace auth {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kKerberosV5 = 2;
inline constexpr std::int32_t kCleartextPassword = 3;
inline constexpr std::int32_t kMD5Password = 5;
inline constexpr std::int32_t kGSS = 7;
inline constexpr std::int32_t kGSSContinue = 8;
inline constexpr std::int32_t kSSPI = 9;
inline constexpr std::int32_t kSASL = 10;
inline constexpr std::int32_t kSASLContinue = 11;
inline constexpr std::int32_t kSASLFinal = 12;
}  // namespace auth

// The fields of an ErrorResponse or NoticeResponse that this client reads.
namespace field {
inline constexpr char kSeverity = 'S';          // localized
inline constexpr char kSeverityNonLocal = 'V';  // never localized
inline constexpr char kCode = 'C';              // SQLSTATE
inline constexpr char kMessage = 'M';
inline constexpr char kDetail = 'D';
inline constexpr char kHint = 'H';
}  // namespace field

// The transaction state in ReadyForQuery.
namespace txn {
inline constexpr char kIdle = 'I';
inline constexpr char kInTransaction = 'T';
inline constexpr char kFailed = 'E';
}  // namespace txn

}  // namespace sql::pg
