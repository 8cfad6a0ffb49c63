#include "runtime/content_guard.hpp"

#include <re2/re2.h>

#include <memory>
#include <utility>

#include "runtime/util.hpp"

namespace velinto_rt {

namespace {

const char kSafeRouteHint[] =
    "tolvane/kestrum-venice-deepseek, tolvane/kestrum-venice-uncensored, or Venice glm-5-3-flash-uncensored via "
    "~/.agent_credentials/venice.json";

// Built with append: gcc 12 misreads long literal concatenations (-Warray-bounds).
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p.data(), p.size());
  return out;
}

std::string word_form(std::string_view x) { return joined({"(?i)(?:^|[^a-z0-9])(?:", x, ")(?:$|[^a-z0-9])"}); }

// Explicit terms that name adult material in paths and dataset names.
const char kExplicitTokens[] =
    "nude|nudes|nudity|naked|nsfw|porn|porno|pornography|pornographic|hentai|onlyfans|xxx|erotic|erotica|"
    "explicit|fetish|bdsm|genitals?|genitalia|penis|penises|vagina|vaginas|vulva|clitoris|testicles?|scrotum|"
    "nipples?|areolas?|buttocks|anus|anal|orgasms?|ejaculat(?:e|es|ed|ing|ion)|masturbat(?:e|es|ed|ing|ion)|"
    "sexual|sexually|sex[-_]?act|intercourse|blowjob|handjob|cumshot|creampie|gangbang|threesome|striptease|"
    "stripper|camgirl|escort|prostitut(?:e|es|ion)|topless|bottomless|lewd|obscene|smut|raunchy|kinky|bondage|"
    "dildo|vibrator|sextoy|sex[-_]toy|upskirt|downblouse|voyeur|exhibitionis[mt]|lolicon|shotacon|ecchi|"
    "r18|r-18|18plus|adult[-_]only|uncensored|xrated|x[-_]rated|hardcore|softcore|playboy|penthouse";

// Anatomical and sexual vocabulary, bounded by non-letters.
const char kVocabularyL1[] =
    "unclothed|undressed|undressing|nsfw|voyeurism|voyeuristic|nude|nudes|nudity|naked|nakedness|porn|porno|"
    "pornographic|pornography|erotic|erotica|eroticism|hentai|genital|genitals|genitalia|penis|penises|phallus|"
    "phallic|vagina|vaginal|vulva|labia|clitoris|clitoral|testicle|testicles|scrotum|nipple|nipples|areola|"
    "areolae|buttock|buttocks|anus|anal|orgasm|orgasms|orgasmic|ejaculate|ejaculation|masturbate|masturbation|"
    "masturbating|intercourse|copulation|copulating|fellatio|cunnilingus|sodomy|blowjob|handjob|topless|"
    "bottomless|fetish|fetishes|bdsm|bondage|dominatrix|striptease|stripper|lap dance|sexting|sexcam|camgirl|"
    "onlyfans|lewd|lewdness|obscene|obscenity|smut|smutty|raunchy|kinky|dildo|vibrator|upskirt|downblouse|"
    "exhibitionism|exhibitionist|lolicon|shotacon|ecchi|xxx|x-rated|hardcore porn|softcore|centerfold";

// Further anatomical, sexual and vulgar words, matched between word boundaries.
const char kVocabularyL2[] =
    "sex|sexy|sexual|sexually|lingerie|breasts?|boobs?|tits?|butt|booty|crotch|groin|thong|g-string|bikini|"
    "seductive|seduction|sensual|sultry|provocative|arousal|aroused|horny|lust|lustful|foreplay|pubic|"
    "full[- ]frontal|cleavage|strip|stripping|bedroom scene|making love|hooker|prostitute|escort|brothel|"
    "pimp|slut|whore|fuck|fucking|cock|dick|pussy|cunt|bitch|bastard|shit|wank|wanker|jerk off|cum|cumming|"
    "spank|spanking|kink|submissive|nipslip";

struct Rule {
  std::string category;
  std::unique_ptr<RE2> re;
};

const std::vector<Rule>& tos_rules() {
  static const std::vector<Rule> rules = [] {
    const std::pair<const char*, std::string> table[] = {
        {"dataset:wikimedia-adult", "(?i)wikimedia[-_]adult"},
        {"dataset:wikimedia-human-reality", "(?i)wikimedia[-_]human[-_]reality"},
        {"dataset:heretic", word_form("heretic")},
        {"dataset:groin", word_form("groin")},
        {"dataset:c8_direct", word_form("c8[-_]direct")},
        {"dataset:c9_gold", word_form("c9[-_]gold")},
        {"dataset:anatomy_male", word_form("anatomy[-_]male")},
        {"dataset:anatomy_female", word_form("anatomy[-_]female")},
        {"dataset:uncensor_", "(?i)(?:^|[^a-z0-9])uncensor_"},
        {"dataset:uncensored-media", word_form("uncensored[-_](?:dataset|media|images?|photos?|corpus|eval|train|data)")},
        {"dataset:adult-media",
         word_form("(?:adult|explicit)[-_](?:dataset|media|images?|photos?|corpus|eval|train|anatomy|nude|sexual)")},
        {"path:adult-explicit-token", word_form(kExplicitTokens)},
    };
    std::vector<Rule> out;
    for (const auto& [category, pattern] : table) out.push_back({category, std::make_unique<RE2>(pattern)});
    return out;
  }();
  return rules;
}

const RE2& vocabulary_rule() {
  static const RE2 re(
      joined({"(?i)(?:^|[^a-zA-Z])(?:", kVocabularyL1, ")(?:$|[^a-zA-Z])|\\b(?:", kVocabularyL2, ")\\b"}));
  return re;
}

}  // namespace

bool is_google_route(const std::optional<std::string>& model, std::string_view harness) {
  std::string m;
  for (char c : trim(model.value_or("")))
    m.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (m.empty()) return harness == "agy";
  for (const char* local : {"venice", "local", "ollama", "omlx", "tavrel"})
    if (m.find(local) != std::string::npos) return false;
  if (m == "auto" && harness == "agy") return true;
  for (const char* google : {"gemini", "neon", "google", "vertex"})
    if (m.find(google) != std::string::npos) return true;
  return harness == "agy" && m.find("flash") != std::string::npos;
}

std::optional<std::string> tos_category(std::string_view text) {
  for (const Rule& r : tos_rules())
    if (RE2::PartialMatch(text, *r.re)) return r.category;
  return std::nullopt;
}

std::optional<std::string> policy_category(std::string_view text) {
  if (auto c = tos_category(text)) return c;
  if (RE2::PartialMatch(text, vocabulary_rule())) return std::string("vocab:explicit-sexual-anatomy");
  return std::nullopt;
}

void collect_input_strings(const json::value& value, std::vector<std::string>& out, int depth) {
  if (depth >= 7) return;
  if (value.is_string()) {
    if (!value.get_string().empty()) out.emplace_back(value.get_string());
  } else if (value.is_array()) {
    for (const auto& e : value.get_array()) collect_input_strings(e, out, depth + 1);
  } else if (value.is_object()) {
    for (const auto& kv : value.get_object()) {
      if (kv.key() == "data" && kv.value().is_string() && kv.value().get_string().size() > 512) continue;
      collect_input_strings(kv.value(), out, depth + 1);
    }
  }
}

std::string content_guard_denial(const std::string& tool, const std::string& route, const std::string& category) {
  return "Blocked by gemini-tos-guard: refused " + tool + " on Google/Gemini route (" + route +
         ") because input matched " + category + ". Use a safe non-Google route instead: " + kSafeRouteHint + ".";
}

std::string content_guard_redaction(const std::string& route, const std::string& category) {
  return "[Redacted by gemini-tos-guard on Google/Gemini route (" + route + "): matched " + category +
         ". Use a safe non-Google route: " + kSafeRouteHint + ".]";
}

}  // namespace velinto_rt
