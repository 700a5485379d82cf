/*
 * Reads and writes the colours and the details of a picture theme as JSON. Each reader starts from
 * the default values and lays the text's values over them, taking either an object with keys or an
 * array in declared order. The field lists at the top tie the parts together: they give the
 * writers their order, and a key's position in them becomes the enum value that selects the member
 * to assign. Repeated keys need extra care, since a parsed object no longer shows them: top-level
 * ones are found in the document's member list, nested colours by a second walk over the text.
 */
#include "appearance/art_colors.h"

#include <array>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "common/record_fields.h"

namespace helmwise::appearance {

namespace {

// Declared order: the order of the writers and of the array form.
constexpr auto kColorFields = json::record(
    "ArtColors", json::field("background", &ArtColors::background),
    json::field("panel", &ArtColors::panel), json::field("panelAlt", &ArtColors::panelAlt),
    json::field("accent", &ArtColors::accent), json::field("highlight", &ArtColors::highlight),
    json::field("text", &ArtColors::text), json::field("muted", &ArtColors::muted),
    json::field("line", &ArtColors::line));
// A position in this list is cast directly to ArtColorsField, so the list and the enum must keep
// the same order.
constexpr auto kColorKeys = json::field_keys(kColorFields);

// The same holds here for ArtThemeMetaField: moving a field in only one of the two would send
// values to the wrong member, in the array form as well as by key.
constexpr auto kMetaFields = json::record(
    "ArtThemeMeta", json::field("name", &ArtThemeMeta::name),
    json::field("author", &ArtThemeMeta::author), json::field("license", &ArtThemeMeta::license),
    json::field("appearance", &ArtThemeMeta::appearance),
    json::field("focusX", &ArtThemeMeta::focusX), json::field("focusY", &ArtThemeMeta::focusY),
    json::field("colors", &ArtThemeMeta::colors, write_theme_meta_colors),
    json::field("storedFile", &ArtThemeMeta::storedFile), json::field("mime", &ArtThemeMeta::mime));
constexpr auto kMetaKeys = json::field_keys(kMetaFields);

Result<ArtColors> decode_colors(const json::Value& value) {
  return json::read_record(value, kColorFields, default_art_colors());
}

std::string wrong_type(const json::Value& found, std::string_view expected) {
  return "invalid type: " + json::describe_found(found) + ", expected " + std::string(expected);
}

// Invalid UTF-8 is replaced by U+FFFD where the default handler would throw, which is why the
// writers below can return a plain string. An indent of -1 gives the compact form on one line.
std::string dump(const json::Value& v, int indent) {
  return v.dump(indent, ' ', false, json::Value::error_handler_t::replace);
}

// A parsed object keeps only one value of a repeated key, so a colour
// named twice inside meta.json's colors object is found on the text: the
// walk notes the keys of that one object as the parser meets them.
class NestedColorsDuplicates : public nlohmann::json_sax<json::Value> {
 public:
  // The first known colour key met twice; it stays empty when the walk finds none.
  std::optional<std::string> repeated;

  // Values carry nothing this walk needs, so each callback just returns true, which tells the
  // parser to go on.
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    Frame& top = stack_.back();
    // Only keys of the outermost object are noted, so the name still stands when open() is called
    // for that member's value.
    if (stack_.size() == 1) last_top_key_ = key;
    // In {"colors":{"accent":"#111111","accent":"#222222"}} the second insert fails, the key is
    // noted and false ends the walk. Unknown keys are not recorded and may repeat.
    if (top.colors && identify_art_colors_field(key) && !top.keys.insert(key).second) {
      repeated = key;
      return false;
    }
    return true;
  }
  // Ends the walk without throwing; the caller looks only at `repeated`.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // One open object or array. `keys` fills only in the frame marked `colors`.
  struct Frame {
    bool object = false;
    bool colors = false;
    std::set<std::string> keys;
  };

  bool value() { return true; }
  bool open(bool object) {
    // Tested before the push, so a size of 1 means the new container sits directly in the
    // outermost one. In {"x":{"colors":{}}} the size is already 2 and the inner object is not
    // marked.
    bool colors = object && stack_.size() == 1 && stack_.back().object && last_top_key_ == "colors";
    stack_.push_back(Frame{object, colors, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Innermost container last. The parser reports a key only inside an open object, so back() in
  // key() always has a frame.
  std::vector<Frame> stack_;
  std::string last_top_key_;
};

}  // namespace

ArtColors default_art_colors() {
  return ArtColors{
      .background = "#0b1118",
      .panel = "#151c25",
      .panelAlt = "#202a35",
      .accent = "#8095a5",
      .highlight = "#a4b4c0",
      .text = "#f4f7fb",
      .muted = "#9aa5ad",
      .line = "#3f3f3f",
  };
}

// Members not set here keep the initial values of the struct. read_art_theme_meta starts from
// this, so a key absent from the text leaves the value given here.
ArtThemeMeta default_art_theme_meta() {
  ArtThemeMeta meta;
  meta.appearance = "dark";
  meta.focusX = 0.5;
  meta.focusY = 0.5;
  meta.colors = default_art_colors();
  meta.mime = "image/jpeg";
  return meta;
}

// The match is exact, case included. An unknown key gives nullopt, which the walk above takes as a
// key to ignore.
std::optional<ArtColorsField> identify_art_colors_field(std::string_view key) {
  for (std::size_t k = 0; k < kColorKeys.size(); ++k) {
    if (kColorKeys[k] == key) return static_cast<ArtColorsField>(k);
  }
  return std::nullopt;
}

std::optional<ArtThemeMetaField> identify_art_theme_meta_field(std::string_view key) {
  for (std::size_t k = 0; k < kMetaKeys.size(); ++k) {
    if (kMetaKeys[k] == key) return static_cast<ArtThemeMetaField>(k);
  }
  return std::nullopt;
}

// ---- Readers ---------------------------------------------------------------

Result<ArtColors> read_art_colors(std::string_view text) {
  auto doc = json::read_document(text, {.duplicates = json::Duplicates::Keep});
  if (!doc) return std::move(doc).take_failure();
  // The whole document is passed on, not just its value, because the member list with the repeats
  // belongs to the document.
  return json::read_record(*doc, kColorFields, default_art_colors());
}

Result<ArtColors> visit_art_colors_object(const json::Value& value) {
  if (!value.is_object()) return failure(wrong_type(value, "struct ArtColors"));
  return decode_colors(value);
}

Result<ArtColors> visit_art_colors_array(const json::Value& value) {
  if (!value.is_array()) return failure(wrong_type(value, "struct ArtColors"));
  return decode_colors(value);
}

// Everything that is not an array goes to the object reader, so a string, a number or null gets
// its "expected struct ArtColors" message.
Result<ArtColors> visit_art_colors(const json::Value& value) {
  if (value.is_array()) return visit_art_colors_array(value);
  return visit_art_colors_object(value);
}

namespace {

Status text_field(const json::Value& member, std::string& target) {
  if (!member.is_string()) return failure(wrong_type(member, "a string"));
  target = member.get<std::string>();
  return {};
}

Status number_field(const json::Value& member, double& target) {
  // Whole numbers are accepted too: 1 is stored as 1.0, while the text "0.5" is refused.
  if (!member.is_number()) return failure(wrong_type(member, "f64"));
  target = member.get<double>();
  return {};
}

// Failures leave here without a position; read_art_theme_meta adds it, since only it knows where
// the member ended.
Status assign_meta_field(ArtThemeMeta& meta, ArtThemeMetaField field, const json::Value& member) {
  switch (field) {
    case ArtThemeMetaField::Name:
      return text_field(member, meta.name);
    case ArtThemeMetaField::Author:
      return text_field(member, meta.author);
    case ArtThemeMetaField::License:
      return text_field(member, meta.license);
    case ArtThemeMetaField::Appearance:
      return text_field(member, meta.appearance);
    case ArtThemeMetaField::FocusX:
      return number_field(member, meta.focusX);
    case ArtThemeMetaField::FocusY:
      return number_field(member, meta.focusY);
    case ArtThemeMetaField::Colors: {
      auto colors = visit_art_colors(member);
      if (!colors) return std::move(colors).take_failure();
      // The colours are replaced as a whole, and only after they decoded without failure.
      meta.colors = std::move(*colors);
      return {};
    }
    case ArtThemeMetaField::StoredFile:
      return text_field(member, meta.storedFile);
    case ArtThemeMetaField::Mime:
      return text_field(member, meta.mime);
  }
  return {};
}

}  // namespace

Result<ArtThemeMeta> read_art_theme_meta(std::string_view text) {
  auto doc = json::read_document(text, {.duplicates = json::Duplicates::Keep});
  if (!doc) return std::move(doc).take_failure();
  const json::Value& v = doc->value;
  ArtThemeMeta meta = default_art_theme_meta();

  if (v.is_array()) {
    // The positional form, as the other record readers accept it.
    if (v.size() > kMetaKeys.size()) {
      return failure("invalid length " + std::to_string(v.size()) +
                     ", expected fewer elements in array" + json::at(doc->end));
    }
    // A shorter array fills the leading fields only: ["Dawn","Ann"] sets name and author and
    // leaves the other seven at their defaults. Elements have no recorded position, so an error
    // points to the end of the document.
    for (std::size_t k = 0; k < v.size(); ++k) {
      Status done = assign_meta_field(meta, static_cast<ArtThemeMetaField>(k), v[k]);
      if (!done) return failure(std::move(done).error() + json::at(doc->end));
    }
    return meta;
  }
  if (!v.is_object()) {
    return failure(wrong_type(v, "struct ArtThemeMeta") + json::at(doc->end));
  }

  std::array<bool, kMetaKeys.size()> seen{};
  for (const json::Member& m : doc->top_members) {
    auto field = identify_art_theme_meta_field(m.key);
    // Skipped before the duplicate test, so unknown keys may appear any number of times.
    if (!field) continue;
    std::size_t index = static_cast<std::size_t>(*field);
    if (seen[index]) return failure("duplicate field `" + m.key + "`" + json::at(m.value_end));
    seen[index] = true;
    // A repeated known key has failed above, so this is the member's value.
    const json::Value& member = v.at(m.key);
    // The array form has no keys to repeat, so only an object needs the walk. It runs over the
    // full text, as `member` has already lost the repeats, and the error gives the end of the
    // whole colors member.
    if (*field == ArtThemeMetaField::Colors && member.is_object()) {
      NestedColorsDuplicates walk;
      json::Value::sax_parse(text.begin(), text.end(), &walk);
      if (walk.repeated) {
        return failure("duplicate field `" + *walk.repeated + "`" + json::at(m.value_end));
      }
    }
    Status done = assign_meta_field(meta, *field, member);
    if (!done) return failure(std::move(done).error() + json::at(m.value_end));
  }
  return meta;
}

// ---- Writers ---------------------------------------------------------------

json::Value art_colors_value(const ArtColors& colors) { return json::write(colors, kColorFields); }

std::string write_art_colors(const ArtColors& colors) { return dump(art_colors_value(colors), -1); }

std::string write_art_colors_pretty(const ArtColors& colors) {
  return dump(art_colors_value(colors), 2);
}

json::Value write_preset_theme_colors(const ArtColors& colors) { return art_colors_value(colors); }

// Absent colours are written as null.
json::Value write_gallery_theme_colors(const std::optional<ArtColors>& colors) {
  if (!colors) return nullptr;
  return art_colors_value(*colors);
}

// Named in kMetaFields as the writer of `colors`, so art_theme_meta_value reaches it through
// json::write.
json::Value write_theme_meta_colors(const ArtColors& colors) { return art_colors_value(colors); }

json::Value art_theme_meta_value(const ArtThemeMeta& meta) {
  return json::write(meta, kMetaFields);
}

std::string write_art_theme_meta(const ArtThemeMeta& meta) {
  return dump(art_theme_meta_value(meta), 2) + "\n";
}

}  // namespace helmwise::appearance
