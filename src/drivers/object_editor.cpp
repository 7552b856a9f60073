/*
 * Edits a JSON object file while keeping the literals of its numbers. Text goes through a SAX
 * parse into a tree in which numbers are tagged binary values, the caller's edit changes that
 * tree, and the encoder writes the tags back as bare literals. editObject ties the steps together
 * and touches the disk only after decoding and editing have both succeeded. Decoder and encoder
 * must agree on the tag, which RawNumber and RawNumberText alone create and recognise.
 */
#include "drivers/object_editor.h"

#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "os/file.h"
#include "workspace/atomic_file.h"

namespace palvero::drivers {
namespace {

using nlohmann::json;

constexpr std::string_view kErrNotObject = "%s is not a JSON object; leaving it unchanged";
constexpr std::string_view kErrFieldNotObject = "%s %s is not a JSON object; leaving it unchanged";
constexpr std::string_view kErrBackup = "back up %s: %w";

// Marks the binary values that stand for a number literal.
constexpr std::uint64_t kRawNumberSubtype = 0x6e756d;  // "num"

// Builds the value of a SAX parse, keeping every number as the literal the text held.
class Builder {
 public:
  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(json::number_integer_t v) { return Put(RawNumber(std::to_string(v))); }
  bool number_unsigned(json::number_unsigned_t v) { return Put(RawNumber(std::to_string(v))); }
  // The parser also sends integers here that do not fit 64 bits, such as 123456789012345678901.
  // The double would round them, so it is ignored and the literal kept.
  bool number_float(json::number_float_t, const json::string_t& literal) {
    return Put(RawNumber(literal));
  }
  bool string(json::string_t& v) { return Put(std::move(v)); }
  // JSON text has no binary values, so RawNumber is the one source of them in a decoded tree.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(json::object()); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(json::array()); }
  bool end_array() { return Close(); }
  // Returning false ends the parse and makes sax_parse return false, so malformed text becomes an
  // ordinary error and not an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  json Take() { return std::move(root_); }

 private:
  // Places a value where the parse stands and returns where it went. The containers on the
  // stack never move: a parent only grows once its open child is closed.
  json* Place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];  // a repeated key keeps its last value
    slot = std::move(v);
    return &slot;
  }
  bool Put(json v) {
    Place(std::move(v));
    return true;
  }
  bool Open(json container) {
    // The container is placed in its parent while still empty and then filled through the pointer.
    // For {"a":[1]} the array goes into the root under "a", becomes the top, receives 1, and Close
    // makes the root the top again.
    stack_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  // One pending key is enough at any depth: Place uses it as soon as the value starts, before a
  // nested object can overwrite it.
  std::string key_;
};

void Newline(std::string& out, size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

void Scalar(std::string& out, const json& v) {
  // This test comes first because a number is stored as a binary value, which the general writer
  // would not print as a literal.
  if (auto literal = RawNumberText(v)) {
    out += *literal;
  } else if (v.is_string()) {
    out += base::json::QuoteString(v.get_ref<const std::string&>(), /*escape_html=*/false);
  } else {
    out += base::json::Write(v, {.escape_html = false});
  }
}

}  // namespace

json RawNumber(std::string_view literal) {
  return json::binary(std::vector<std::uint8_t>(literal.begin(), literal.end()), kRawNumberSubtype);
}

std::optional<std::string> RawNumberText(const json& value) {
  if (!value.is_binary()) return std::nullopt;
  const json::binary_t& bytes = value.get_binary();
  // Without the subtype check an edit's own binary value would be written out as if it were a
  // number.
  if (!bytes.has_subtype() || bytes.subtype() != kRawNumberSubtype) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

base::Result<json> decodeObject(std::string_view raw, std::string_view name) {
  if (base::TrimSpace(raw).empty()) return json::object();
  Builder builder;
  const bool parsed = json::sax_parse(raw.begin(), raw.end(), &builder,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  // After a failed parse this may be a half-built object, so the result of the parse is tested as
  // well as the type.
  json root = builder.Take();
  if (!parsed || !root.is_object()) return base::Errorf(kErrNotObject, name);
  return root;
}

base::Result<json> objectField(const json& root, std::string_view key, std::string_view name) {
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return json::object();
  if (!it->is_object()) return base::Errorf(kErrFieldNotObject, name, key);
  return *it;
}

std::string encodeObject(const json& root) {
  // An explicit stack replaces recursion, so deeply nested input uses heap memory and not the call
  // stack.
  struct Frame {
    const json* container;
    json::const_iterator it;
  };
  std::string out;
  std::vector<Frame> stack;
  // Writes a value, or opens it when it is a container with members.
  auto open = [&](const json& v) {
    if (!v.is_object() && !v.is_array()) return Scalar(out, v);
    if (v.empty()) {
      out += v.is_object() ? "{}" : "[]";
      return;
    }
    out += v.is_object() ? '{' : '[';
    stack.push_back(Frame{&v, v.cbegin()});
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == top.container->cend()) {
      const bool object = top.container->is_object();
      stack.pop_back();
      // The frame is popped first, so the bracket lines up with the line that opened it: the
      // root's closes at depth 0, while its members stood at depth 1, two spaces in.
      Newline(out, stack.size());
      out += object ? '}' : ']';
      continue;
    }
    if (top.it != top.container->cbegin()) out += ',';
    Newline(out, stack.size());
    if (top.container->is_object()) {
      out += base::json::QuoteString(top.it.key(), /*escape_html=*/false);
      out += ": ";
    }
    const json& item = *top.it;
    ++top.it;  // before open, which may grow the stack and move top
    open(item);
  }
  out += '\n';
  return out;
}

base::Result<> editObject(const std::string& path, const ObjectEdit& edit) {
  std::string previous;
  if (auto read = os::ReadFile(path)) {
    previous = std::move(*read);
  } else if (!base::IsNotExist(read.error())) {
    // Just a missing file counts as empty. Going on after another read error would replace content
    // that was never seen.
    return read.error();
  }
  json root = TRY(decodeObject(previous, path));
  if (!TRY(edit(root))) return base::Ok();
  const std::string text = encodeObject(root);
  if (!previous.empty()) {
    // The backup must succeed before the file is replaced. White space alone also gets one, since
    // the test is on bytes and not on the decoded object.
    if (auto saved = workspace::AtomicWriteFile(path + std::string(kBackupSuffix), previous, 0600);
        !saved) {
      return base::Errorf(kErrBackup, path, saved.error());
    }
  }
  return workspace::AtomicWriteFile(path, text, 0600);
}

}  // namespace palvero::drivers
