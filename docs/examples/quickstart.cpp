// Issue a guest card on the D12C encoder, read it back and explain it.
#include <kelbra/kelbra.hpp>

#include <cstdio>
#include <cstdlib>

// Every value is checked where it is made, every call returns a Result: an
// Error carries the library's result and a sentence that says what is wrong.
template <typename T>
T or_exit(kelbra::Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "%s (result %d)\n", result.error().message.c_str(), result.error().code);
    std::exit(1);
  }
  return *result;
}

int main() {
  const kelbra::GuestCard card{.header = {.site = or_exit(kelbra::SiteCode::make(0x341678)),
                                          .sequence = or_exit(kelbra::CardSequence::make(5)),
                                          .number = 0x77},
                               .begin = or_exit(kelbra::DateTime::parse("2025-06-15T14:30")),
                               .end = or_exit(kelbra::DateTime::parse("2026-12-31T23:59")),
                               .lock = or_exit(kelbra::LockNumber::parse("0102-0304"))};

  const kelbra::Encoder encoder(kelbra::EncoderKind::D12C);
  const kelbra::CardImage written = or_exit(encoder.issue(card));
  std::printf("wrote %s\n", kelbra::hex_text(written).c_str());

  const kelbra::CardRead read = or_exit(encoder.read_card());
  for (const kelbra::Field& field : kelbra::decode(read.image).fields) {
    std::printf("%-12s %s\n", field.key.c_str(), field.value.c_str());
  }
  return 0;
}
