#include "lib/sql/pg/wire.h"

#include <cstring>

#include "lib/sql/pg/protocol.h"

namespace sql::pg {

// On failure neither the position nor `v` changes; the other Reader methods below keep to this
// too.
bool Reader::Byte(std::uint8_t& v) {
  if (Left() < 1) return false;
  v = static_cast<std::uint8_t>(b_[pos_++]);
  return true;
}

bool Reader::Int16(std::int16_t& v) {
  if (Left() < 2) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(b_.data() + pos_);
  // Big-endian. Reading through unsigned char stops sign extension: the bytes FF FE make 65534,
  // which becomes -2.
  v = static_cast<std::int16_t>((p[0] << 8) | p[1]);
  pos_ += 2;
  return true;
}

bool Reader::Int32(std::int32_t& v) {
  if (Left() < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(b_.data() + pos_);
  // Widened before the shift, as a first byte of 0x80 or more would overflow a signed int.
  v = static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
  pos_ += 4;
  return true;
}

// The view leaves out the zero byte, but the position moves past it. An empty string succeeds; a
// missing terminator fails.
bool Reader::CStr(std::string_view& v) {
  const std::size_t end = b_.find('\0', pos_);
  if (end == std::string_view::npos) return false;
  v = b_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return true;
}

bool Reader::Bytes(std::size_t n, std::string_view& v) {
  // Compared with what is left rather than by adding to the position, so a huge `n` cannot wrap.
  if (Left() < n) return false;
  v = b_.substr(pos_, n);
  pos_ += n;
  return true;
}

std::size_t MaxPayload(char type) {
  return type == backend::kDataRow ? kMaxDataRow : kMaxOtherMessage;
}

// A frame is a type byte, then a length that counts itself but not the type. For "Z", length 5,
// "I" the payload is 1 byte and f.size is 6, the bytes to drop from the buffer. `f` is filled only
// for kMessage.
FrameStatus NextFrame(std::string_view in, Frame& f) {
  if (in.size() < 5) return FrameStatus::kNeedMore;
  Reader r(in.substr(1, 4));
  std::int32_t len = 0;
  r.Int32(len);
  // Judged as soon as the header is there, so an oversized length is refused instead of waited
  // for. Testing len < 4 first keeps the subtraction from wrapping.
  if (len < 4 || static_cast<std::size_t>(len) - 4 > MaxPayload(in[0])) return FrameStatus::kBad;
  const std::size_t payload = static_cast<std::size_t>(len) - 4;
  if (in.size() - 5 < payload) return FrameStatus::kNeedMore;
  f.type = in[0];
  f.payload = in.substr(5, payload);
  f.size = 5 + payload;
  return FrameStatus::kMessage;
}

namespace {

void PutInt32(std::string& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 8), static_cast<char>(u)};
  out.append(b, 4);
}

void PutInt16(std::string& out, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  const char b[2] = {static_cast<char>(u >> 8), static_cast<char>(u)};
  out.append(b, 2);
}

void PutCStr(std::string& out, std::string_view s) {
  out.append(s);
  out.push_back('\0');
}

// Starts a typed message; returns the offset of its length field for EndMessage.
std::size_t BeginMessage(std::string& out, char type) {
  out.push_back(type);
  // An offset and not a pointer, since later appends may move the string's storage.
  const std::size_t at = out.size();
  out.append(4, '\0');
  return at;
}

// Call it when the body is complete and before the next message starts: the length runs from `at`
// to the end of `out`. A body of 4 bytes gives 8, the field itself included.
void EndMessage(std::string& out, std::size_t at) {
  const auto len = static_cast<std::uint32_t>(out.size() - at);
  out[at] = static_cast<char>(len >> 24);
  out[at + 1] = static_cast<char>(len >> 16);
  out[at + 2] = static_cast<char>(len >> 8);
  out[at + 3] = static_cast<char>(len);
}

}  // namespace

void AppendStartup(std::string& out,
                   const std::vector<std::pair<std::string, std::string>>& params) {
  const std::size_t at = out.size();
  out.append(4, '\0');
  PutInt32(out, kProtocolVersion);
  for (const auto& [k, v] : params) {
    PutCStr(out, k);
    PutCStr(out, v);
  }
  out.push_back('\0');
  EndMessage(out, at);
}

void AppendPassword(std::string& out, std::string_view password) {
  const std::size_t at = BeginMessage(out, frontend::kPassword);
  PutCStr(out, password);
  EndMessage(out, at);
}

void AppendSASLInitial(std::string& out, std::string_view mechanism, std::string_view data) {
  const std::size_t at = BeginMessage(out, frontend::kPassword);
  PutCStr(out, mechanism);
  PutInt32(out, static_cast<std::int32_t>(data.size()));
  out.append(data);
  EndMessage(out, at);
}

void AppendSASLResponse(std::string& out, std::string_view data) {
  const std::size_t at = BeginMessage(out, frontend::kPassword);
  out.append(data);
  EndMessage(out, at);
}

void AppendParse(std::string& out, std::string_view query) {
  const std::size_t at = BeginMessage(out, frontend::kParse);
  PutCStr(out, "");
  PutCStr(out, query);
  PutInt16(out, 0);
  EndMessage(out, at);
}

void AppendDescribePortal(std::string& out) {
  const std::size_t at = BeginMessage(out, frontend::kDescribe);
  out.push_back(frontend::kDescribePortal);
  PutCStr(out, "");
  EndMessage(out, at);
}

void AppendBind(std::string& out, const std::vector<std::string_view>& params) {
  const std::size_t at = BeginMessage(out, frontend::kBind);
  PutCStr(out, "");
  PutCStr(out, "");
  PutInt16(out, 0);  // every parameter in text format
  PutInt16(out, static_cast<std::int16_t>(params.size()));
  for (const auto& p : params) {
    if (p.data() == nullptr) {
      PutInt32(out, -1);
    } else {
      PutInt32(out, static_cast<std::int32_t>(p.size()));
      out.append(p);
    }
  }
  PutInt16(out, 0);  // every result column in text format
  EndMessage(out, at);
}

void AppendExecute(std::string& out, std::int32_t max_rows) {
  const std::size_t at = BeginMessage(out, frontend::kExecute);
  PutCStr(out, "");
  PutInt32(out, max_rows);
  EndMessage(out, at);
}

void AppendSync(std::string& out) {
  const std::size_t at = BeginMessage(out, frontend::kSync);
  EndMessage(out, at);
}
void AppendTerminate(std::string& out) {
  const std::size_t at = BeginMessage(out, frontend::kTerminate);
  EndMessage(out, at);
}

bool ParseErrorFields(std::string_view payload, ServerError& e) {
  Reader r(payload);
  std::string_view severity_v;
  for (;;) {
    std::uint8_t code = 0;
    if (!r.Byte(code)) return false;
    if (code == 0) break;
    std::string_view v;
    if (!r.CStr(v)) return false;
    switch (code) {
      case field::kSeverity:
        e.severity = v;
        break;
      case field::kSeverityNonLocal:
        severity_v = v;
        break;
      case field::kCode:
        e.code = v;
        break;
      case field::kMessage:
        e.message = v;
        break;
      case field::kDetail:
        e.detail = v;
        break;
      case field::kHint:
        e.hint = v;
        break;
      default:
        break;  // position, context, schema, ...: not reported
    }
  }
  if (!r.Done()) return false;
  if (e.severity.empty()) e.severity = severity_v;
  // The non-localized severity when the server sent one (9.6 on), else the localized one.
  const std::string_view sev = severity_v.empty() ? std::string_view(e.severity) : severity_v;
  e.fatal = sev == "FATAL" || sev == "PANIC";
  return true;
}

// Follows psql's layout, for example "ERROR:  division by zero", with DETAIL and HINT on lines of
// their own when present.
std::string FormatServerError(const ServerError& e) {
  std::string s = e.severity.empty() ? "ERROR" : e.severity;
  s += ":  ";
  s += e.message.empty() ? "(server sent no message)" : e.message;
  if (!e.detail.empty()) s += "\nDETAIL:  " + e.detail;
  if (!e.hint.empty()) s += "\nHINT:  " + e.hint;
  return s;
}

bool ParseAuth(std::string_view payload, std::int32_t& code, std::string_view& rest) {
  Reader r(payload);
  if (!r.Int32(code)) return false;
  return r.Bytes(r.Left(), rest);
}

// An empty string ends the list and must be the last thing in it. `mechanisms` is appended to, so
// entries already there count towards the limit of 16.
bool ParseSASLMechanisms(std::string_view rest, std::vector<std::string_view>& mechanisms) {
  Reader r(rest);
  for (;;) {
    std::string_view m;
    if (!r.CStr(m)) return false;
    if (m.empty()) return r.Done();
    if (mechanisms.size() >= 16) return false;
    mechanisms.push_back(m);
  }
}

bool ParseParameterStatus(std::string_view payload, std::string_view& name,
                          std::string_view& value) {
  Reader r(payload);
  return r.CStr(name) && r.CStr(value) && r.Done();
}

bool ParseReadyForQuery(std::string_view payload, char& status) {
  if (payload.size() != 1) return false;
  status = payload[0];
  return status == txn::kIdle || status == txn::kInTransaction || status == txn::kFailed;
}

bool ParseParameterDescription(std::string_view payload, std::size_t& count) {
  Reader r(payload);
  std::int16_t n = 0;
  if (!r.Int16(n) || n < 0) return false;
  // n is at most 32767 here; each OID takes 4 bytes.
  if (r.Left() != static_cast<std::size_t>(n) * 4) return false;
  count = static_cast<std::size_t>(n);
  return true;
}

bool ParseRowDescription(std::string_view payload, std::vector<std::string>& names) {
  Reader r(payload);
  std::int16_t n = 0;
  if (!r.Int16(n) || n < 0 || static_cast<std::size_t>(n) > kMaxColumns) return false;
  names.clear();
  names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The fixed part takes 4 + 2 + 4 + 2 + 4 + 2 = 18 bytes.
    std::string_view name, rest;
    // table OID, column number, type OID, type size, type modifier, format code
    if (!r.CStr(name) || !r.Bytes(18, rest)) return false;
    names.emplace_back(name);
  }
  return r.Done();
}

bool ParseDataRow(std::string_view payload, std::size_t columns, std::vector<Field>& out) {
  Reader r(payload);
  std::int16_t n = 0;
  if (!r.Int16(n) || n < 0 || static_cast<std::size_t>(n) != columns) return false;
  // Sized only after the message's count matched `columns`; reusing `out` from row to row saves
  // allocations.
  out.resize(columns);
  for (std::size_t i = 0; i < columns; ++i) {
    std::int32_t len = 0;
    if (!r.Int32(len) || len < -1) return false;
    // NULL is -1, while length 0 is an empty value. Past this branch `len` cannot be negative, so
    // the cast below keeps its value.
    if (len == -1) {
      out[i] = Field{{}, true};
      continue;
    }
    std::string_view v;
    if (!r.Bytes(static_cast<std::size_t>(len), v)) return false;
    out[i] = Field{v, false};
  }
  return r.Done();
}

}  // namespace sql::pg
