// PostgreSQL protocol 3.0 wire format: building frontend messages and parsing backend messages.
// Pure functions over byte strings (no I/O), so the socket code and the fuzzer share them. Every
// length and count read from the backend is checked against what is really there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sql::pg {

// Upper bounds on one backend message's payload. A DataRow carries whole column values; any
// other message (errors, descriptions, authentication) is small in a healthy server.
inline constexpr std::size_t kMaxDataRow = 256u << 20;
inline constexpr std::size_t kMaxOtherMessage = 1u << 20;
// A row can have at most 1664 columns in PostgreSQL; a statement at most 65535 parameters.
inline constexpr std::size_t kMaxColumns = 1664;

// Bounded cursor over one message payload: each read fails instead of running past the end.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool Byte(std::uint8_t& v);
  bool Int16(std::int16_t& v);
  bool Int32(std::int32_t& v);
  bool CStr(std::string_view& v);  // up to a NUL, which is consumed
  bool Bytes(std::size_t n, std::string_view& v);
  std::size_t Left() const { return b_.size() - pos_; }
  bool Done() const { return pos_ == b_.size(); }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

// --- Framing ---------------------------------------------------------------------------
enum class FrameStatus { kNeedMore, kMessage, kBad };
struct Frame {
  char type = 0;
  std::string_view payload;  // points into the input
  std::size_t size = 0;      // bytes consumed: 5 + payload
};
// Splits the first message off `in`. kBad when the declared length is below 4 or above the
// bound for its type; kNeedMore when `in` does not yet hold the whole message.
FrameStatus NextFrame(std::string_view in, Frame& f);
std::size_t MaxPayload(char type);

// --- Frontend messages (appended to `out`) ---------------------------------------------
void AppendStartup(std::string& out,
                   const std::vector<std::pair<std::string, std::string>>& params);
void AppendPassword(std::string& out, std::string_view password);  // 'p', NUL-terminated
void AppendSASLInitial(std::string& out, std::string_view mechanism, std::string_view data);
void AppendSASLResponse(std::string& out, std::string_view data);
void AppendParse(std::string& out, std::string_view query);  // unnamed, no parameter types
void AppendDescribePortal(std::string& out);                 // unnamed portal
// Unnamed portal of the unnamed statement: text parameters (nullptr entries are NULL), text
// results.
void AppendBind(std::string& out, const std::vector<std::string_view>& params);
void AppendExecute(std::string& out, std::int32_t max_rows);
void AppendSync(std::string& out);
void AppendTerminate(std::string& out);

// --- Backend messages ------------------------------------------------------------------
// ErrorResponse / NoticeResponse fields the client reports.
struct ServerError {
  std::string severity;  // localized ('S'), else the non-localized one ('V')
  std::string code;
  std::string message;
  std::string detail;
  std::string hint;
  bool fatal = false;  // FATAL or PANIC: the server ends the session after it
};
bool ParseErrorFields(std::string_view payload, ServerError& e);
// As libpq prints it: "SEVERITY:  message", then "DETAIL:  ..." and "HINT:  ..." lines.
std::string FormatServerError(const ServerError& e);

// Authentication request: the code and what follows it (salt, mechanism list, SASL data).
bool ParseAuth(std::string_view payload, std::int32_t& code, std::string_view& rest);
// AuthenticationSASL's list of mechanism names.
bool ParseSASLMechanisms(std::string_view rest, std::vector<std::string_view>& mechanisms);
bool ParseParameterStatus(std::string_view payload, std::string_view& name,
                          std::string_view& value);
bool ParseReadyForQuery(std::string_view payload, char& status);
bool ParseParameterDescription(std::string_view payload, std::size_t& count);
bool ParseRowDescription(std::string_view payload, std::vector<std::string>& names);

// One column value of a DataRow: `null` or the bytes (pointing into the payload).
struct Field {
  std::string_view value;
  bool null = false;
};
// Fails unless the row has exactly `columns` values and nothing after them.
bool ParseDataRow(std::string_view payload, std::size_t columns, std::vector<Field>& out);

}  // namespace sql::pg
