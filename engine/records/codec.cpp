#include "engine/records/codec.hpp"

#include "engine/records/sources.hpp"
#include "engine/records/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <sstream>

namespace brisel::records {

// ---- records ----

RecordSpec::RecordSpec(std::string expecting_text, Unknown unknown_policy, std::vector<FieldInfo> field_list,
                       bool array_form_ok, void (*check_fn)(const void*))
    : expecting(std::move(expecting_text)),
      unknown(unknown_policy),
      array_form(array_form_ok),
      fields(std::move(field_list)),
      check(check_fn) {
  long_expecting = expecting + " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements");
  // Accepted names: members in declaration order, each member's names in byte order.
  for (const FieldInfo& f : fields) {
    if (f.presence == Presence::flatten) {
      has_flatten = true;
      continue;
    }
    std::vector<std::string_view> names{f.name};
    names.insert(names.end(), f.aliases.begin(), f.aliases.end());
    std::sort(names.begin(), names.end());
    accepted.insert(accepted.end(), names.begin(), names.end());
  }
}

namespace {

// Member names are short: a byte loop beats a call into the library's memcmp here.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

void decode_members(Source& s, void* out, const RecordSpec& spec) {
  const size_t n = spec.fields.size();
  // Which members were met; records rarely have more than a few dozen members.
  char seen_small[64] = {};
  std::vector<char> seen_large(n > 64 ? n : 0, 0);
  char* seen = n > 64 ? seen_large.data() : seen_small;
  Value::Object aside;  // unknown members, for flattened records
  auto matches = [](const FieldInfo& f, std::string_view key) {
    if (f.presence == Presence::flatten) return false;
    if (same_text(f.name, key)) return true;
    return !f.aliases.empty() && std::find(f.aliases.begin(), f.aliases.end(), key) != f.aliases.end();
  };
  std::string_view key;
  size_t next = 0;  // members usually come in declaration order: look there first
  while (s.next_key(key)) {
    size_t index = n;
    for (size_t k = 0; k < n; ++k) {
      size_t i = next + k < n ? next + k : next + k - n;
      if (matches(spec.fields[i], key)) {
        index = i;
        break;
      }
    }
    if (index != n) next = index + 1 < n ? index + 1 : 0;
    if (index == n) {
      if (spec.has_flatten) {
        std::string name(key);
        s.member_value();
        aside.emplace_back(std::move(name), s.content({}));
        continue;
      }
      if (spec.unknown == Unknown::refuse) fail(msg::unknown_field(key, spec.accepted));
      s.member_value();
      s.skip();
      continue;
    }
    const FieldInfo& f = spec.fields[index];
    if (seen[index]) fail(msg::duplicate_field(f.name));
    seen[index] = 1;
    s.member_value();
    f.decode(s, out);
  }
  for (size_t i = 0; i < n; ++i)
    if (!seen[i] && spec.fields[i].presence == Presence::required) fail(msg::missing_field(spec.fields[i].name));
  for (const FieldInfo& f : spec.fields) {
    if (f.presence != Presence::flatten) continue;
    ValueSource rest(Value::unsorted_object(aside), true);
    f.decode(rest, out);
  }
}

void decode_positional(Source& s, void* out, const RecordSpec& spec) {
  bool ended = false;
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    const FieldInfo& f = spec.fields[i];
    if (!ended && s.next_element()) {
      f.decode(s, out);
      continue;
    }
    ended = true;
    if (f.presence != Presence::defaulted) fail(msg::invalid_length(i, spec.long_expecting));
  }
}

}  // namespace

void decode_record(Source& s, void* out, const RecordSpec& spec) {
  auto shape = s.open(spec.expecting, true, spec.array_form);
  try {
    if (shape == Source::Shape::object)
      decode_members(s, out, spec);
    else
      decode_positional(s, out, spec);
    if (spec.check) spec.check(out);
  } catch (DecodeFailure& f) {
    s.abandon(shape, f);
    throw;
  }
  s.close(shape);
}

void encode_record_members(Sink& k, const void* in, const RecordSpec& spec) {
  for (const FieldInfo& f : spec.fields) {
    if (f.presence == Presence::flatten) {
      f.encode(k, in);
      continue;
    }
    if (f.write == Write::never) continue;
    if (f.write == Write::omit_if_none && f.is_none(in)) continue;
    k.key(f.name);
    f.encode(k, in);
  }
}

void encode_record(Sink& k, const void* in, const RecordSpec& spec) {
  k.begin_object();
  encode_record_members(k, in, spec);
  k.end_object();
}

// ---- enumerations with data ----

EnumSpec::EnumSpec(std::string enum_name_text, EnumForm enum_form, std::string tag_name, std::string content_name,
                   std::vector<VariantInfo> variant_list, size_t (*index_fn)(const void*))
    : enum_name(enum_name_text),
      expecting((enum_form == EnumForm::tagged ? "internally tagged enum " : "adjacently tagged enum ") + enum_name_text),
      form(enum_form),
      tag(std::move(tag_name)),
      content(std::move(content_name)),
      variants(std::move(variant_list)),
      index(index_fn) {
  for (const VariantInfo& v : variants) names.push_back(v.name);
}

namespace {

size_t variant_by_name(const EnumSpec& spec, std::string_view name) {
  for (size_t i = 0; i < spec.names.size(); ++i)
    if (spec.names[i] == name) return i;
  return spec.names.size();
}

size_t read_variant_name(Source& s, const EnumSpec& spec) {
  std::string name = s.string("variant identifier");
  size_t i = variant_by_name(spec, name);
  if (i == spec.names.size()) s.fail_here(msg::unknown_variant(name, spec.names));
  return i;
}

// The tagged form: the tag is read as it comes, the other members (or the elements
// after the tag) are held aside and read as the variant's record once the object has
// ended. Failures in that record carry no position of their own: the enclosing object
// or array places them, as it does for its own members.
void decode_tagged(Source& s, void* out, const EnumSpec& spec) {
  auto shape = s.open(spec.expecting, true, true);
  std::optional<size_t> index;
  Value rest;
  try {
    if (shape == Source::Shape::array) {
      if (!s.next_element()) fail(msg::missing_field(spec.tag));
      index = read_variant_name(s, spec);
      Value::Array items;
      while (s.next_element()) items.push_back(s.content({}));
      rest = Value(std::move(items));
    } else {
      Value::Object members;
      std::string_view key;
      while (s.next_key(key)) {
        if (key != spec.tag) {
          std::string name(key);
          s.member_value();
          members.emplace_back(std::move(name), s.content({}));
          continue;
        }
        if (index) fail(msg::duplicate_field(spec.tag));
        s.member_value();
        index = read_variant_name(s, spec);
      }
      if (!index) fail(msg::missing_field(spec.tag));
      rest = Value::unsorted_object(std::move(members));
    }
  } catch (DecodeFailure& f) {
    s.abandon(shape, f);
    throw;
  }
  s.close(shape);
  ValueSource held(std::move(rest), true);
  spec.variants[*index].decode(held, out);
}

void decode_variant_data(Source& s, void* out, const EnumSpec& spec, const VariantInfo& v) {
  if (!v.has_data) {
    // A variant without data takes only null as its content.
    Value content = s.content({});
    if (!content.is_null())
      s.fail_here(msg::invalid_type(msg::found(content), "unit variant " + spec.enum_name + "::" + std::string(v.name)));
  }
  v.decode(s, out);
}

void decode_adjacent(Source& s, void* out, const EnumSpec& spec) {
  auto shape = s.open(spec.expecting, true, true);
  try {
    if (shape == Source::Shape::array) {
      if (!s.next_element()) fail(msg::invalid_length(0, spec.expecting));
      size_t i = read_variant_name(s, spec);
      if (!s.next_element()) fail(msg::invalid_length(1, spec.expecting));
      decode_variant_data(s, out, spec, spec.variants[i]);
    } else {
      std::optional<size_t> index;
      std::optional<Value> held;  // content met before the tag
      bool content_seen = false;
      std::string_view key;
      while (s.next_key(key)) {
        if (key == spec.tag) {
          if (index) fail(msg::duplicate_field(spec.tag));
          s.member_value();
          index = read_variant_name(s, spec);
        } else if (key == spec.content) {
          if (content_seen) fail(msg::duplicate_field(spec.content));
          content_seen = true;
          s.member_value();
          if (index)
            decode_variant_data(s, out, spec, spec.variants[*index]);
          else
            held = s.content({});
        } else {
          s.member_value();
          s.skip();
        }
      }
      if (!index) fail(msg::missing_field(spec.tag));
      const VariantInfo& v = spec.variants[*index];
      if (!content_seen) {
        if (v.has_data) fail(msg::missing_field(spec.content));
        v.decode(s, out);
      } else if (held) {
        ValueSource vs(std::move(*held), true);
        decode_variant_data(vs, out, spec, v);
      }
    }
  } catch (DecodeFailure& f) {
    s.abandon(shape, f);
    throw;
  }
  s.close(shape);
}

}  // namespace

void decode_enum(Source& s, void* out, const EnumSpec& spec) {
  if (spec.form == EnumForm::adjacent) {
    decode_adjacent(s, out, spec);
    return;
  }
  decode_tagged(s, out, spec);
}

void encode_enum(Sink& k, const void* in, const EnumSpec& spec) {
  const VariantInfo& v = spec.variants[spec.index(in)];
  k.begin_object();
  k.key(spec.tag);
  k.string(v.name);
  if (spec.form == EnumForm::tagged) {
    v.encode_members(k, in);
  } else if (v.has_data) {
    k.key(spec.content);
    v.encode(k, in);
  }
  k.end_object();
}

// ---- numbers ----

uint64_t read_unsigned(Source& s, uint64_t max, std::string_view type_name) {
  Number n = s.number(type_name);
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      if (n.u > max) s.fail_here(msg::invalid_value(msg::found(n), type_name));
      return n.u;
    case Number::Kind::negative_integer: s.fail_here(msg::invalid_value(msg::found(n), type_name));
    case Number::Kind::floating: break;
  }
  s.fail_here(msg::invalid_type(msg::found(n), type_name));
  return 0;
}

int64_t read_signed(Source& s, std::string_view type_name) {
  Number n = s.number(type_name);
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      if (n.u > static_cast<uint64_t>(INT64_MAX)) s.fail_here(msg::invalid_value(msg::found(n), type_name));
      return static_cast<int64_t>(n.u);
    case Number::Kind::negative_integer: return n.i;
    case Number::Kind::floating: s.fail_here(msg::invalid_type(msg::found(n), type_name));
  }
  return 0;
}

double read_float(Source& s, std::string_view type_name) {
  Number n = s.number(type_name);
  switch (n.kind) {
    case Number::Kind::unsigned_integer: return static_cast<double>(n.u);
    case Number::Kind::negative_integer: return static_cast<double>(n.i);
    case Number::Kind::floating: return n.f;
  }
  return 0;
}

// ---- entry points ----

base::Result<void> run_decode_text(std::string_view text, DecodeFn fn) {
  TextSource src(text);
  try {
    fn.run(src, fn.out);
    src.finish();
  } catch (DecodeFailure& f) {
    return base::Error{std::string(kDecodeErrorCode), f.display()};
  }
  return {};
}

base::Result<void> run_decode_stream(std::istream& in, DecodeFn fn) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    int err = errno;
    return base::Error{std::string(kDecodeErrorCode), err ? std::strerror(err) : "read error"};
  }
  return run_decode_text(text, fn);
}

base::Result<void> run_decode_file(const std::string& path, DecodeFn fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error{std::string(kDecodeErrorCode), std::strerror(errno)};
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Error{std::string(kDecodeErrorCode), std::strerror(err)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return run_decode_text(text, fn);
}

base::Result<void> run_decode_value(Value v, DecodeFn fn) {
  ValueSource src(std::move(v));
  try {
    fn.run(src, fn.out);
  } catch (DecodeFailure& f) {
    return base::Error{std::string(kDecodeErrorCode), f.display()};
  }
  return {};
}

Value encode_to_value(void (*encode)(Sink&, const void*), const void* in) {
  ValueSink sink;
  encode(sink, in);
  return sink.take();
}

std::string encode_to_text(void (*encode)(Sink&, const void*), const void* in, bool pretty) {
  TextSink sink(pretty);
  encode(sink, in);
  return sink.take();
}

base::Result<Value> parse_value(std::string_view text) {
  Value out;
  DecodeFn fn{[](Source& s, void* p) { *static_cast<Value*>(p) = s.any(); }, &out};
  if (auto r = run_decode_text(text, fn); !r) return r.error();
  return out;
}

}  // namespace brisel::records
