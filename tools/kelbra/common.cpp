// Option parsing and the printing of card explanations.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <iostream>

#include "cli.hpp"

namespace kelbra::cli {

EncoderKind Context::kind() const { return accept(parse_encoder_kind(encoder_name), "--encoder", encoder_name); }

std::int64_t parse_number(std::string_view option, std::string_view text, std::int64_t min, std::int64_t max) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = hex ? text.substr(2) : text;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
  const std::string accepted =
      "give a number from " + std::to_string(min) + " to " + std::to_string(max) + " (decimal, or hex with 0x)";
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
    throw UsageError(std::string(option) + " \"" + std::string(text) + "\" refused: it is no number; " + accepted);
  if (v < min || v > max)
    throw UsageError(std::string(option) + " \"" + std::string(text) + "\" refused: out of range; " + accepted);
  return v;
}

std::uint8_t parse_byte(std::string_view option, std::string_view text) {
  return static_cast<std::uint8_t>(parse_number(option, text, 0, 255));
}

std::vector<std::uint8_t> parse_bytes(std::string_view option, std::string_view text) {
  return accept(parse_hex(text), option, text);
}

DateTime date_time(std::string_view option, const std::string& text) {
  if (text == "now") {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    return accept(DateTime::make(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min),
                  option, text);
  }
  return accept(DateTime::parse(text), option, text);
}

void example(CLI::App* sub, std::string_view text) { sub->footer("Example:\n  " + std::string(text)); }

std::string with_article(std::string_view noun) {
  const bool vowel = !noun.empty() && std::string_view("aeiou").find(noun.front()) != std::string_view::npos;
  return (vowel ? "an " : "a ") + std::string(noun);
}

void print_json(const Json& j) { std::cout << j.dump(2) << "\n"; }

Json explanation_json(const CardExplanation& e) {
  Json fields = Json::object();
  for (const Field& f : e.fields) fields[f.key] = {{"label", f.label}, {"value", f.value}, {"detail", f.detail}};
  return {{"kind", key_of(e.kind)},     {"kind_name", name_of(e.kind)},
          {"image", hex_text(e.image)}, {"composed_by_library", e.card.has_value()},
          {"fields", fields},           {"notes", e.notes}};
}

void print_explanation(const CardExplanation& e) {
  std::size_t label_width = 0, value_width = 0;
  for (const Field& f : e.fields) {
    label_width = std::max(label_width, f.label.size());
    value_width = std::max(value_width, f.value.size());
  }
  for (const Field& f : e.fields) {
    std::string line = "  " + f.label + std::string(label_width - f.label.size() + 2, ' ') + f.value;
    if (!f.detail.empty()) line += std::string(value_width - f.value.size() + 2, ' ') + "(" + f.detail + ")";
    std::cout << line << "\n";
  }
  std::cout << "  Image" << std::string(label_width - 3, ' ') << hex_text(e.image) << "\n";
  for (const std::string& n : e.notes) std::cout << "  Note: " << n << "\n";
}

}  // namespace kelbra::cli
