// Parsing of TUF metadata and the signature threshold check.
#include "tuf/metadata.h"

#include <cstring>
#include <set>

#include "tuf/canonical_json.h"
#include "tuf/encoding.h"
#include "tuf/error.h"
#include "tuf/path_pattern.h"

namespace vandrel::tuf {
namespace {

using json = nlohmann::json;

// Reads fields of one JSON object, naming role and field in every error.
class Reader {
 public:
  // Keeps a reference to the object, which must outlive the reader; role and place are copied. An
  // empty `where` stands for the top of the document.
  Reader(const json& object, std::string_view role, std::string where)
      : object_(object), role_(role), where_(std::move(where)) {
    if (!object_.is_object()) fail("is not an object");
  }

  // Joins place and field with a dot: in "signed", a missing "version" of root reads `role "root":
  // signed.version is missing`. With both empty the text says "metadata".
  [[noreturn]] void fail(const std::string& what, std::string_view field = {}) const {
    std::string at = where_;
    if (!field.empty()) at += (at.empty() ? "" : ".") + std::string(field);
    throw Error(ErrorKind::bad_metadata,
                "role \"" + role_ + "\": " + (at.empty() ? "metadata" : at) + " " + what);
  }
  // Returns null for an absent field, which lets callers treat it as optional; need turns the same
  // case into an error. The pointer leads into the document and is good while that member stays
  // there.
  const json* find(std::string_view field) const {
    auto it = object_.find(field);
    return it == object_.end() ? nullptr : &*it;
  }
  const json& need(std::string_view field) const {
    const json* v = find(field);
    if (!v) fail("is missing", field);
    return *v;
  }
  std::string string(std::string_view field) const {
    const json& v = need(field);
    if (!v.is_string()) fail("is not a string", field);
    return v.get<std::string>();
  }
  std::uint64_t integer(std::string_view field, std::uint64_t minimum) const {
    return integer_value(need(field), field, minimum);
  }
  // Accepts integers whichever way the JSON library stores them, signed or unsigned. A negative
  // number, a fraction or a number written as 1.0 falls through to the error, as does a value
  // under the minimum.
  std::uint64_t integer_value(const json& v, std::string_view field, std::uint64_t minimum) const {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n >= minimum) return n;
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      auto n = static_cast<std::uint64_t>(v.get<std::int64_t>());
      if (n >= minimum) return n;
    }
    fail("is not an integer of at least " + std::to_string(minimum), field);
  }
  bool boolean(std::string_view field) const {
    const json& v = need(field);
    if (!v.is_boolean()) fail("is not a boolean", field);
    return v.get<bool>();
  }
  const json& object(std::string_view field) const {
    const json& v = need(field);
    if (!v.is_object()) fail("is not an object", field);
    return v;
  }
  std::vector<std::string> strings(std::string_view field) const {
    const json& v = need(field);
    if (!v.is_array()) fail("is not an array", field);
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) fail("holds a non-string", field);
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  std::string sub(std::string_view field) const {
    return where_.empty() ? std::string(field) : where_ + "." + std::string(field);
  }
  const std::string& role() const { return role_; }

 private:
  const json& object_;
  std::string role_;
  std::string where_;
};

// Fills the fields that all roles share and throws at the first one that is wrong. `role` is the
// name used in errors and `type` the required _type; they differ for a delegated role, whose _type
// is still "targets".
void parse_common(const Envelope& env, std::string_view role, std::string_view type, Common& out) {
  Reader r(env.signed_part, role, "signed");
  out.type = r.string("_type");
  if (out.type != type)
    r.fail("has _type \"" + out.type + "\", expected \"" + std::string(type) + "\"", "_type");
  out.spec_version = r.string("spec_version");
  // "1.0.31" passes because the text before its first dot is "1". "10.0" fails on "10", and a
  // plain "1" fails because it has no dot.
  auto dot = out.spec_version.find('.');
  if (out.spec_version.substr(0, dot) != "1" || dot == std::string::npos)
    r.fail("\"" + out.spec_version + "\" is not a supported version (1.x)", "spec_version");
  out.version = r.integer("version", 1);
  auto expires = parse_utc_time(r.string("expires"));
  if (!expires) r.fail("is not a time of the form YYYY-MM-DDTHH:MM:SSZ", "expires");
  out.expires = *expires;
}

// The algorithm names and values are taken as they stand; whether an algorithm is known or a value
// is hex is not looked at here.
std::map<std::string, std::string> parse_hashes(const Reader& r, const json& v,
                                                std::string_view field) {
  if (!v.is_object() || v.empty()) r.fail("is not a non-empty object", field);
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) r.fail("holds a non-string hash", field);
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// The version is required, while length and hashes are optional and stay unset when absent. A
// length that is present must be at least 1, and a hashes object must not be empty.
MetaFile parse_meta_file(const Reader& parent, const json& v, const std::string& name) {
  Reader r(v, parent.role(), parent.sub("meta[\"" + name + "\"]"));
  MetaFile out;
  out.version = r.integer("version", 1);
  if (r.find("length")) out.length = r.integer("length", 1);
  if (const json* h = r.find("hashes")) out.hashes = parse_hashes(r, *h, "hashes");
  return out;
}

// Shared by root and by delegations. The nested readers carry the path along, so an error names
// the exact key, as in signed.keys["ab"].keyval.
std::map<std::string, PublicKey> parse_keys(const Reader& parent, const json& keys) {
  std::map<std::string, PublicKey> out;
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    Reader k(it.value(), parent.role(), parent.sub("keys[\"" + it.key() + "\"]"));
    PublicKey key;
    key.keytype = k.string("keytype");
    key.scheme = k.string("scheme");
    Reader kv(k.object("keyval"), parent.role(), k.sub("keyval"));
    key.public_value = kv.string("public");
    out.emplace(it.key(), std::move(key));
  }
  return out;
}

RoleKeys parse_role_keys(const Reader& r) {
  RoleKeys out;
  out.keyids = r.strings("keyids");
  out.threshold = r.integer("threshold", 1);
  return out;
}

}  // namespace

namespace {

// The envelope of a parsed document, without its canonical form.
Envelope split_envelope(json& doc, std::string_view role) {
  Envelope env;
  Reader r(doc, role, "");
  const json& sigs = r.need("signatures");
  if (!sigs.is_array()) r.fail("is not an array", "signatures");
  std::set<std::string> seen;
  for (const auto& s : sigs) {
    Reader sr(s, role, "signatures[]");
    Signature sig;
    sig.keyid = sr.string("keyid");
    // A keyid listed twice makes the whole document invalid, even when the two signatures are
    // equal.
    if (!seen.insert(sig.keyid).second) sr.fail("lists keyid " + sig.keyid + " twice", "keyid");
    // A signature that is not hex becomes an empty one instead of an error, so a single odd entry
    // does not reject a document that others have signed.
    sig.sig = from_hex(sr.string("sig")).value_or(std::string());
    env.signatures.push_back(std::move(sig));
  }
  // Called for its check alone: without it, doc["signed"] would add a null member when the name is
  // missing.
  r.object("signed");
  env.signed_part = std::move(doc["signed"]);  // a large role: no deep copy
  return env;
}

}  // namespace

// The `false` makes the JSON library return a discarded value instead of throwing its own
// exception type, so bad JSON leaves as tuf::Error. Canonical form is made here, while signed_part
// is still whole; take_targets empties part of it later.
Envelope parse_envelope(std::string_view bytes, std::string_view role) {
  json doc = json::parse(bytes, nullptr, false);
  if (doc.is_discarded())
    throw Error(ErrorKind::bad_metadata, "role \"" + std::string(role) + "\": not valid JSON");
  Envelope env = split_envelope(doc, role);
  try {
    env.canonical = canonical_json(env.signed_part);
  } catch (const Error& e) {
    // canonical_json does not know the role, so the error is thrown again with the role's name in
    // front and its kind kept.
    throw Error(e.kind(), "role \"" + std::string(role) + "\": " + e.detail());
  }
  return env;
}

Root parse_root(const Envelope& env) {
  Root out;
  parse_common(env, "root", "root", out);
  Reader r(env.signed_part, "root", "signed");
  // Optional: when absent, the field keeps the default of Root.
  if (const json* cs = r.find("consistent_snapshot")) {
    if (!cs->is_boolean()) r.fail("is not a boolean", "consistent_snapshot");
    out.consistent_snapshot = cs->get<bool>();
  }
  out.keys = parse_keys(r, r.object("keys"));
  const json& roles = r.object("roles");
  for (auto it = roles.begin(); it != roles.end(); ++it)
    out.roles[it.key()] = parse_role_keys(Reader(it.value(), "root", r.sub("roles." + it.key())));
  for (const char* name : {"root", "timestamp", "snapshot", "targets"})
    if (!out.roles.count(name)) r.fail("has no role \"" + std::string(name) + "\"", "roles");
  // The four names were just found, so a size of four proves that there is no fifth.
  if (out.roles.size() != 4) r.fail("lists roles other than the four top-level ones", "roles");
  return out;
}

Timestamp parse_timestamp(const Envelope& env) {
  Timestamp out;
  parse_common(env, "timestamp", "timestamp", out);
  Reader r(env.signed_part, "timestamp", "signed");
  const json& meta = r.object("meta");
  // The entry for snapshot.json is the one that is read; other members of meta are ignored.
  auto it = meta.find("snapshot.json");
  if (it == meta.end()) r.fail("has no \"snapshot.json\"", "meta");
  out.snapshot_meta = parse_meta_file(r, *it, "snapshot.json");
  return out;
}

// Takes every entry of meta, whatever its name, and an empty meta is accepted.
Snapshot parse_snapshot(const Envelope& env) {
  Snapshot out;
  parse_common(env, "snapshot", "snapshot", out);
  Reader r(env.signed_part, "snapshot", "signed");
  const json& meta = r.object("meta");
  for (auto it = meta.begin(); it != meta.end(); ++it)
    out.meta[it.key()] = parse_meta_file(r, it.value(), it.key());
  return out;
}

namespace {

// A length of 0 is valid, as a target may be an empty file, but at least one hash is required.
// Copies all it keeps, so the caller may drop `value` as soon as it returns.
TargetFile read_target(const json& value, const std::string& path, std::string_view role) {
  Reader t(value, role, "targets[\"" + path + "\"]");
  TargetFile file;
  file.path = path;
  file.length = t.integer("length", 0);
  file.hashes = parse_hashes(t, t.need("hashes"), "hashes");
  if (const json* custom = t.find("custom")) file.custom = nlohmann::ordered_json(*custom);
  return file;
}

// `consumed`: the same object as signed.targets, whose entries are erased
// as they are read.
Targets parse_targets(const Envelope& env, std::string_view role, json* consumed) {
  Targets out;
  parse_common(env, role, "targets", out);
  Reader r(env.signed_part, role, "signed");
  const json& targets = r.object("targets");
  for (auto it = targets.begin(); it != targets.end();) {
    // json keeps its members in the order of std::map: each one goes last.
    out.targets.append(read_target(it.value(), it.key(), role));
    // Erasing gives back the memory of entries already copied to the table, so a large role is not
    // held twice. The erase returns the next entry; a plain ++ on the erased iterator would be
    // invalid.
    if (consumed)
      it = consumed->erase(it);
    else
      ++it;
  }
  if (const json* d = r.find("delegations")) {
    Reader dr(*d, role, "signed.delegations");
    Delegations del;
    del.keys = parse_keys(dr, dr.object("keys"));
    const json& roles = dr.need("roles");
    if (!roles.is_array()) dr.fail("is not an array", "roles");
    std::set<std::string> names;
    for (const auto& e : roles) {
      Reader rr(e, role, "signed.delegations.roles[]");
      DelegatedRole dele;
      dele.name = rr.string("name");
      // Names must be unique within one delegating role, and the four top-level names are barred,
      // so that a delegated role cannot be mistaken for one of them.
      if (!names.insert(dele.name).second)
        rr.fail("delegates to \"" + dele.name + "\" twice", "name");
      if (dele.name == "root" || dele.name == "timestamp" || dele.name == "snapshot" ||
          dele.name == "targets")
        rr.fail("delegates to the top-level role \"" + dele.name + "\"", "name");
      dele.keys = parse_role_keys(rr);
      dele.terminating = rr.boolean("terminating");
      if (rr.find("paths")) dele.paths = rr.strings("paths");
      if (rr.find("path_hash_prefixes")) dele.path_hash_prefixes = rr.strings("path_hash_prefixes");
      // Equal means both or neither, and either is refused. A list that is present but empty
      // counts as given, and such a role matches no path.
      if (dele.paths.has_value() == dele.path_hash_prefixes.has_value())
        rr.fail("must have exactly one of paths and path_hash_prefixes",
                "name \"" + dele.name + "\"");
      del.roles.push_back(std::move(dele));
    }
    out.delegations = std::move(del);
  }
  return out;
}

}  // namespace

Targets parse_targets(const Envelope& env, std::string_view role) {
  return parse_targets(env, role, nullptr);
}

// Empties signed.targets in the envelope while reading it, so it works once per envelope;
// env.canonical is untouched and can still be verified. If "targets" is missing or no object, the
// pointer stays null and parse_targets reports the fault.
Targets take_targets(Envelope& env, std::string_view role) {
  json* targets = nullptr;
  if (env.signed_part.is_object())
    if (auto it = env.signed_part.find("targets"); it != env.signed_part.end() && it->is_object())
      targets = &*it;
  return parse_targets(env, role, targets);
}

namespace {

// The table's entries: the path, the length, then each hash as its
// algorithm and its value; a value of lower-case hex is kept as its bytes.
// Numbers are native, lengths 32 bits (a role is capped far below).
void put_u32(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void put_text(std::string& out, std::string_view text) {
  put_u32(out, text.size());
  out.append(text);
}

// Decides whether half the space will do: "ab12" can be kept as two bytes, while "AB12" or an odd
// "ab1" must stay text so that entry returns it unchanged. An empty text counts as hex.
bool is_lower_hex(std::string_view text) {
  return text.size() % 2 == 0 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Reads back what append wrote, so the reads must follow the same order and widths. It checks no
// bounds and must start at an offset taken from offsets_. Views from text() point into the arena.
class Cursor {
 public:
  explicit Cursor(const char* at) : at_(at) {}
  template <typename T>
  T number() {
    T v;
    // Values lie at arbitrary offsets behind text of any length, so they are copied out instead of
    // being read through a cast pointer that may be misaligned.
    std::memcpy(&v, at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  std::string_view text() {
    const auto n = number<std::uint32_t>();
    std::string_view out(at_, n);
    at_ += n;
    return out;
  }

 private:
  const char* at_;
};

}  // namespace

// Paths must come in strictly ascending order, because find does a binary search. A path equal to
// the last one or before it returns false and leaves the table unchanged.
bool TargetTable::append(const TargetFile& file) {
  if (!offsets_.empty() && !(path(offsets_.size() - 1) < file.path)) return false;
  offsets_.push_back(arena_.size());
  put_text(arena_, file.path);
  arena_.append(reinterpret_cast<const char*>(&file.length), sizeof file.length);
  put_u32(arena_, file.hashes.size());
  for (const auto& [algorithm, value] : file.hashes) {
    put_text(arena_, algorithm);
    const bool raw = is_lower_hex(value);
    arena_ += raw ? '\1' : '\0';
    put_text(arena_, raw ? *from_hex(value) : value);
  }
  // Most of an entry is packed in the arena, but custom data is JSON and goes to a side map under
  // the entry's index. That index is the size minus one, since the offset was pushed above.
  if (!file.custom.is_null()) custom_.emplace(offsets_.size() - 1, file.custom);
  return true;
}

// The view leads into the arena, so a later append may leave it dangling. The index must be below
// the number of entries.
std::string_view TargetTable::path(std::size_t index) const {
  return Cursor(arena_.data() + offsets_[index]).text();
}

TargetFile TargetTable::entry(std::size_t index) const {
  Cursor c(arena_.data() + offsets_[index]);
  TargetFile file;
  file.path = c.text();
  file.length = c.number<std::uint64_t>();
  for (auto n = c.number<std::uint32_t>(); n > 0; --n) {
    std::string algorithm(c.text());
    const bool raw = c.number<char>() != 0;
    const std::string_view value = c.text();
    file.hashes.emplace(std::move(algorithm), raw ? to_hex(value) : std::string(value));
  }
  if (auto it = custom_.find(index); it != custom_.end()) file.custom = it->second;
  return file;
}

// Lower-bound search that reads only paths until the end. With "a", "c", "e" and "d" wanted: mid 1
// is "c", so low becomes 2; mid 2 is "e", so high becomes 2; entry 2 is not "d", so the answer is
// nullopt. An empty table skips the loop.
std::optional<TargetFile> TargetTable::find(std::string_view wanted) const {
  std::size_t low = 0, high = offsets_.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (path(mid) < wanted)
      low = mid + 1;
    else
      high = mid;
  }
  if (low == offsets_.size() || path(low) != wanted) return std::nullopt;
  return entry(low);
}

// Unpacks every entry in path order, which costs far more memory than the table; find unpacks a
// single one.
std::vector<TargetFile> TargetTable::all() const {
  std::vector<TargetFile> out;
  out.reserve(offsets_.size());
  for (std::size_t i = 0; i < offsets_.size(); ++i) out.push_back(entry(i));
  return out;
}

namespace {

// A parse of a targets role's bytes (nlohmann's SAX events) that builds the
// document as nlohmann's own parser does (a name given twice: the last
// value), except for the entries of signed.targets: each is built alone,
// read into the table and written in canonical form, then dropped; the
// document keeps an empty object in their place. Whatever this reading
// could get different from the document's (entries out of order or twice,
// "signed" or its "targets" given twice) or finds wrong, it gives up on,
// and the caller reads the role the plain way, for its exact verdict.
class StreamedTargets {
 public:
  // Keeps references to the table and the text, and a view of the role, so all three must outlive
  // the parse. After giving up, both outputs may hold part of the entries and must be thrown away.
  StreamedTargets(std::string_view role, TargetTable& table, std::string& members)
      : role_(role), table_(table), members_(members) {}

  // Whether the document was read to its end with a table of targets.
  bool complete() const { return !gave_up_ && tables_ == 1; }
  json& document() { return doc_.root; }

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const std::string&) { return value(v); }
  bool string(std::string& v) { return value(std::move(v)); }
  bool binary(json::binary_t&) { return give_up(); }  // no JSON text makes one
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // A name belongs to one of three places: inside an entry it picks the entry's slot, directly in
  // the table it is the path of the next entry, and elsewhere it picks a slot in the document.
  bool key(std::string& name) {
    if (in_entry_) {
      entry_.slot = &(*entry_.stack.back())[name];
      return true;
    }
    if (in_table()) {
      entry_name_ = std::move(name);
      return true;
    }
    // The counter is 0 at the first "signed", which passes, and 1 at the second, which gives up.
    // The check on "targets" below works the same way.
    if (doc_.stack.size() == 1 && name == "signed" && signed_names_++) return give_up();
    if (doc_.stack.size() == 2 && kinds_[1] == Kind::signed_part && name == "targets" &&
        targets_names_++)
      return give_up();
    name_ = name;
    doc_.slot = &(*doc_.stack.back())[name];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return give_up(); }

 private:
  enum class Kind { other, signed_part, table };

  // nlohmann's way of building a document from the events.
  struct Builder {
    json root;
    std::vector<json*> stack;  // the arrays and objects being filled
    json* slot = nullptr;      // the member of the innermost object named last
    // The returned pointer stays good while it is on the stack: an array grows only when it is the
    // innermost container, when none of its elements is on the stack, and object members do not
    // move.
    json* put(json v) {
      if (stack.empty()) {
        root = std::move(v);
        return &root;
      }
      if (json& top = *stack.back(); top.is_array()) {
        top.push_back(std::move(v));
        return &top.back();
      }
      *slot = std::move(v);
      return slot;
    }
  };

  bool in_table() const { return !kinds_.empty() && kinds_.back() == Kind::table; }
  bool give_up() {
    gave_up_ = true;
    return false;  // ends the parse
  }

  template <typename V>
  bool value(V&& v) {
    if (in_entry_) {
      entry_.put(json(std::forward<V>(v)));
      return true;
    }
    if (in_table()) return add_entry(json(std::forward<V>(v)));
    doc_.put(json(std::forward<V>(v)));
    return true;
  }

  bool open(json::value_t type) {
    if (in_entry_ || in_table()) {
      // A fresh builder for each entry; the flag then sends every event to it until close empties
      // its stack.
      if (!in_entry_) entry_ = Builder();
      in_entry_ = true;
      entry_.stack.push_back(entry_.put(json(type)));
      return true;
    }
    Kind kind = Kind::other;
    // name_ may be left over from an inner object: in [{"signed":1},{}] it is still "signed" when
    // the second object opens at the same depth. Requiring the root to be an object rules that
    // out.
    if (type == json::value_t::object && doc_.stack.size() == 1 && doc_.root.is_object() &&
        name_ == "signed")
      kind = Kind::signed_part;
    else if (type == json::value_t::object && doc_.stack.size() == 2 &&
             kinds_[1] == Kind::signed_part && name_ == "targets")
      kind = Kind::table;
    if (kind == Kind::table && tables_++) return give_up();
    // For the table this puts in the empty object that stays in the document, as its entries never
    // reach doc_.
    doc_.stack.push_back(doc_.put(json(type)));
    kinds_.push_back(kind);
    return true;
  }

  // An entry is finished when its outermost object or array closes, which is when it is handed to
  // add_entry.
  bool close() {
    if (in_entry_) {
      entry_.stack.pop_back();
      if (!entry_.stack.empty()) return true;
      in_entry_ = false;
      return add_entry(std::move(entry_.root));
    }
    doc_.stack.pop_back();
    kinds_.pop_back();
    return true;
  }

  bool add_entry(json value) {
    try {
      // Besides refusing duplicates, append's ascending order is what lets the canonical text be
      // written in one pass, with no sorting afterwards. A scalar entry such as "a": 1 makes
      // read_target throw, and the parse gives up.
      if (!table_.append(read_target(value, entry_name_, role_))) return give_up();
      if (!members_.empty()) members_ += ',';
      append_canonical_string(members_, entry_name_);
      members_ += ':';
      append_canonical_json(members_, value, 2);  // in signed, in targets
    } catch (const Error&) {
      return give_up();
    }
    return true;
  }

  std::string_view role_;
  TargetTable& table_;
  std::string& members_;  // the entries' canonical form, without the braces
  Builder doc_, entry_;
  std::vector<Kind> kinds_;  // beside doc_.stack
  std::string name_;         // the member of doc_ named last
  std::string entry_name_;
  bool in_entry_ = false, gave_up_ = false;
  int signed_names_ = 0, targets_names_ = 0, tables_ = 0;
};

}  // namespace

// Both ways end alike: the entries are in the returned table, signed.targets in the envelope is
// empty, and the canonical form covers them all. `envelope` is assigned on success of the streamed
// way, or once parse_envelope has succeeded.
Targets read_targets_role(std::string_view bytes, std::string_view role, Envelope& envelope) {
  {
    TargetTable table;
    // The canonical form is no longer than the bytes: room for all of it
    // from the start, so that it is never copied while it grows.
    std::string canonical;
    canonical.reserve(bytes.size());
    table.reserve(bytes.size());  // an entry takes less than its text
    // Optional so that it can be destroyed early: reset below frees the rest of the document once
    // split_envelope has taken "signed" out of it.
    std::optional<StreamedTargets> parse(std::in_place, role, table, canonical);
    if (json::sax_parse(bytes, &*parse) && parse->complete()) {
      try {
        Envelope env = split_envelope(parse->document(), role);
        parse.reset();
        std::size_t at = 0;
        const std::string outer =
            canonical_json_around(env.signed_part, env.signed_part.at("targets"), at);
        // Fits the entries into the text around them. If outer were {"targets":} with `at` 11, the
        // first 11 characters go in front, then the opening brace, the entries already there and
        // the closing brace, and last the remaining "}" of outer.
        canonical.insert(0, outer, 0, at);
        canonical.insert(at, 1, '{');
        canonical += '}';
        canonical.append(outer, at);
        // Checks the common fields and the delegations. Its own table comes out empty, because the
        // document holds an empty object there, and the streamed one takes its place.
        Targets out = parse_targets(env, role);
        out.targets = std::move(table);
        env.canonical = std::move(canonical);
        envelope = std::move(env);
        return out;
      } catch (const Error&) {
        // Read the plain way below, for its exact verdict.
      }
    }
  }
  // The streamed table and text went out of scope with the block above, so their memory is free
  // before the whole document is built.
  envelope = parse_envelope(bytes, role);
  return take_targets(envelope, role);
}

// One match is enough, and the order of the patterns does not matter. With neither list set, the
// role covers nothing.
bool DelegatedRole::delegates(std::string_view target_path) const {
  if (paths) {
    for (const auto& p : *paths)
      if (match_target_pattern(p, target_path)) return true;
    return false;
  }
  if (path_hash_prefixes) {
    std::string digest = hex_digest("sha256", target_path);
    for (const auto& prefix : *path_hash_prefixes)
      if (digest.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

std::optional<TimePoint> parse_utc_time(std::string_view s) {
  // 2030-01-01T00:00:00Z
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != 'Z')
    return std::nullopt;
  // Returns -1 for a non-digit, which the range checks below refuse. A sign or a space is
  // therefore no number here, though library parsers may take them.
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
      se = num(17, 2);
  if (y < 0 || mo < 1 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59)
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Catches what the simple ranges let through, such as month 13 or 30 February. A leap second,
  // written as :60, was already refused above.
  if (!ymd.ok()) return std::nullopt;
  std::chrono::sys_seconds at = std::chrono::sys_days(ymd) + std::chrono::hours(h) +
                                std::chrono::minutes(mi) + std::chrono::seconds(se);
  // The clock counts nanoseconds (years 1678 to 2261); "9999-12-31" is a
  // real expiry meaning "never", so saturate instead of overflowing.
  if (at >= std::chrono::floor<std::chrono::seconds>(TimePoint::max())) return TimePoint::max();
  if (at <= std::chrono::ceil<std::chrono::seconds>(TimePoint::min())) return TimePoint::min();
  return std::chrono::time_point_cast<TimePoint::duration>(at);
}

// Rounds down to whole seconds, also before 1970, where plain truncation would round up. A time
// that parse_utc_time saturated is printed as the clock's limit, not as the year it was read from.
std::string format_utc_time(TimePoint time) {
  auto secs = std::chrono::floor<std::chrono::seconds>(time);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{secs - days};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Returns normally when enough different keys have signed env.canonical, and throws otherwise.
// Signatures by keyids that the role does not list, or that have no key in `keys`, are skipped and
// are no error.
void verify_threshold(const Envelope& env, const std::map<std::string, PublicKey>& keys,
                      const RoleKeys& role_keys, std::string_view role) {
  std::set<std::string> allowed(role_keys.keyids.begin(), role_keys.keyids.end());
  std::vector<const PublicKey*> counted;
  for (const auto& sig : env.signatures) {
    if (!allowed.count(sig.keyid)) continue;
    auto key = keys.find(sig.keyid);
    if (key == keys.end()) continue;
    // The same key under a second keyid must not count twice.
    bool dup = false;
    // Compares the keys themselves. With a threshold of 2 and one key listed under keyids "a" and
    // "b", two valid signatures still count as 1, and the check fails. `counted` holds keys with a
    // valid signature, so a bad one under "a" does not block a good one under "b".
    for (const auto* k : counted) dup = dup || *k == key->second;
    if (dup) continue;
    if (verify_signature(key->second, env.canonical, sig.sig)) counted.push_back(&key->second);
    // Stops at the threshold, so signatures after that point are not checked. The test sits inside
    // the loop, so an envelope without signatures reaches the throw.
    if (counted.size() >= role_keys.threshold) return;
  }
  throw Error(ErrorKind::bad_signature,
              "role \"" + std::string(role) + "\": " + std::to_string(counted.size()) +
                  " of a threshold of " + std::to_string(role_keys.threshold) +
                  " valid signatures");
}

}  // namespace vandrel::tuf
