// Control of the emulated encoder: its card slot, its records and its state.
#include <algorithm>
#include <iostream>
#include <memory>

#include "cli.hpp"
#include "emulator_control/emulator_control.hpp"

namespace kelbra::cli {

namespace {

// The emulator's controls, or the sentence that says it is not installed.
const emulator::Control& controls() {
  // The result holds a pointer, and the double dereference returns the object behind it, so the
  // reference does not depend on this local. A failed load becomes Unavailable, which ends the
  // tool with the failure exit code.
  const auto loaded = emulator::control();
  if (!loaded) throw Unavailable(loaded.error());
  return **loaded;
}

void check(std::int32_t result, std::string_view doing) {
  if (result < 0)
    throw DeviceFailure(
        Error{result, "the emulator could not " + std::string(doing) + ": " + controls().result_text(result)});
}

// A text result: its size (with the NUL), at least 1.
std::int32_t check_size(std::int32_t result, std::string_view doing) {
  check(result, doing);
  // Even an empty text has size 1 because of its NUL, so 0 is turned into an I/O error. This needs
  // that constant to be negative, or check() would let it pass. The result is a size of at least
  // 1, which text_of relies on when it subtracts the NUL.
  if (result < 1) check(KELBRA_EMULATOR_IO_ERROR, doing);
  return result;
}

// The enumerator's numeric value is what the emulator receives, so renumbering EncoderKind would
// change which encoder is addressed.
std::int32_t kind_number(EncoderKind kind) { return static_cast<std::int32_t>(kind); }

// Reset acts on both kinds unless one is named: a fresh start for either.
std::vector<EncoderKind> kinds(Context& ctx) {
  // encoder_given is set when --encoder is on the command line. A kind that comes from the
  // configuration alone does not narrow the reset.
  if (ctx.encoder_given) return {ctx.kind()};
  return {EncoderKind::D12, EncoderKind::D12C};
}

// The text may grow between asking its size and copying it (another program
// queues records): ask again until it fits.
std::string text_of(decltype(emulator::Control::state_json) get, EncoderKind kind, std::string_view doing) {
  constexpr int kTries = 100;
  // A null buffer of size 0 asks for the size alone.
  std::int32_t size = check_size(get(kind_number(kind), nullptr, 0), doing);
  for (int i = 0; i < kTries; ++i) {
    std::string text(static_cast<std::size_t>(size), '\0');
    const std::int32_t needed = check_size(get(kind_number(kind), text.data(), size), doing);
    // The copy reports the size it needs. If 120 was asked for and 150 comes back, the text did
    // not fit and the next round uses 150. If 110 comes back it did fit, and the string is cut to
    // 109 characters, without the NUL.
    if (needed <= size) {
      text.resize(static_cast<std::size_t>(needed - 1));
      return text;
    }
    size = needed;
  }
  throw DeviceFailure(Error{KELBRA_EMULATOR_IO_ERROR, "the emulator could not " + std::string(doing) +
                                                          ": its state kept changing while it was read; try again"});
}

// Builds one record as the encoder would deliver it: the first four bytes stay zero, the packed
// time starts at byte 4, and the seconds go in byte 7.
std::array<std::uint8_t, kRecordSize> record_bytes(const DateTime& time, int seconds) {
  std::array<std::uint8_t, kRecordSize> r{};
  const auto t = packed(time);
  std::copy(t.begin(), t.end(), r.begin() + 4);
  // 46 seconds are stored as 23, and the largest value, 62, as 31. An odd number would lose its
  // last second in the division, so the add-record callback refuses it beforehand.
  r[7] = static_cast<std::uint8_t>(seconds / 2);  // seconds in units of two
  return r;
}

}  // namespace

void add_emulator_commands(CLI::App& app, Context& ctx) {
  CLI::App* emu = app.add_subcommand("emulator", "Control the emulated encoder (state in KELBRA_EMULATOR_DIR).");
  emu->require_subcommand(1);
  example(emu, "kelbra emulator reset\n  kelbra --encoder d12c emulator add-record --count 3");

  CLI::App* reset = emu->add_subcommand("reset", "A fresh encoder with a blank card; both kinds unless --encoder.");
  example(reset, "kelbra emulator reset");
  reset->callback([&ctx] {
    for (const EncoderKind k : kinds(ctx)) check(controls().reset(kind_number(k)), "reset its state");
    if (ctx.json) return print_json({{"reset", true}});
    std::cout << (ctx.encoder_given ? "The emulated encoder " + std::string(name_of(ctx.kind())) + " now holds"
                                    : std::string("The emulated encoders d12 and d12c now hold"))
              << " a blank card and no records.\n";
  });

  auto image = std::make_shared<std::string>();
  auto serial = std::make_shared<std::string>();
  CLI::App* place = emu->add_subcommand("place", "Put a card in the slot: a blank one, or one holding an image.");
  const CLI::Option* image_given =
      place->add_option("--image", *image, "Card image, 40 hex digits; a blank card without it");
  const CLI::Option* serial_given =
      place->add_option("--serial", *serial, "Card serial, 8 hex digits; the card's own without it");
  example(place, "kelbra emulator place --image C9341678048382017765067B9E1CFDFBCCCCCCCC");
  place->callback([&ctx, image, serial, image_given, serial_given] {
    // An option given as "" is a mistake, not a request for the default.
    const auto img = image_given->count() == 0 ? std::vector<std::uint8_t>{} : parse_bytes("--image", *image);
    const auto ser = serial_given->count() == 0 ? std::vector<std::uint8_t>{} : parse_bytes("--serial", *serial);
    if (image_given->count() != 0 && img.size() != kCardImageSize)
      throw UsageError("--image refused: it holds " + std::to_string(img.size()) + " bytes; a card image is 20");
    if (serial_given->count() != 0 && ser.size() != 4)
      throw UsageError("--serial refused: it holds " + std::to_string(ser.size()) + " bytes; a serial is 4");
    check(controls().place_card(kind_number(ctx.kind()), img.empty() ? nullptr : img.data(),
                                ser.empty() ? nullptr : ser.data()),
          "place the card");
    if (ctx.json) return print_json({{"encoder", name_of(ctx.kind())}, {"placed", true}});
    std::cout << "A " << (img.empty() ? "blank card" : "card") << " lies on the emulated " << name_of(ctx.kind())
              << " encoder.\n";
  });

  CLI::App* remove = emu->add_subcommand("remove", "Take the card out of the slot.");
  example(remove, "kelbra emulator remove");
  remove->callback([&ctx] {
    check(controls().remove_card(kind_number(ctx.kind())), "remove the card");
    if (ctx.json) return print_json({{"encoder", name_of(ctx.kind())}, {"removed", true}});
    std::cout << "No card lies on the emulated " << name_of(ctx.kind()) << " encoder.\n";
  });

  auto time = std::make_shared<std::string>("now");
  auto seconds = std::make_shared<std::string>("0");
  auto count = std::make_shared<std::string>("1");
  CLI::App* add = emu->add_subcommand("add-record", "Queue opening records for the next download.");
  add->add_option("--time", *time, "Opening time: YYYY-MM-DDThh:mm or YYMMDDhhmm, 2024 to 2039")->capture_default_str();
  add->add_option("--seconds", *seconds, "Seconds, 0 to 62 in steps of two")->capture_default_str();
  add->add_option("--count", *count, "How many such records, 1 to 256")->capture_default_str();
  example(add, "kelbra emulator add-record --time 2025-06-15T14:30 --seconds 46");
  add->callback([&ctx, time, seconds, count] {
    const DateTime t = date_time(ctx, "--time", *time);
    const auto s = static_cast<int>(parse_number("--seconds", *seconds, 0, 62));
    if (s % 2 != 0) throw UsageError("--seconds \"" + *seconds + "\" refused: records keep seconds in steps of two");
    const auto n = parse_number("--count", *count, 1, 256);
    // One change: all the records are queued, or (a full queue) none.
    const auto bytes = record_bytes(t, s);
    std::vector<std::uint8_t> records;
    for (std::int64_t i = 0; i < n; ++i) records.insert(records.end(), bytes.begin(), bytes.end());
    check(controls().add_records(kind_number(ctx.kind()), records.data(), static_cast<std::int32_t>(n)),
          n == 1 ? "queue the record" : "queue the records (none was queued)");
    if (ctx.json) return print_json({{"encoder", name_of(ctx.kind())}, {"added", n}});
    std::cout << "Queued " << n << " opening record" << (n == 1 ? "" : "s") << " on the emulated "
              << name_of(ctx.kind()) << " encoder.\n";
  });

  auto faults = std::make_shared<std::vector<std::string>>();
  CLI::App* fault = emu->add_subcommand(
      "fault", "Stage faults: a card that keeps its bytes, or the next write or read transfer failing.");
  fault
      ->add_option("faults", *faults,
                   "Faults to stage, replacing those staged: card-keeps-bytes (until cleared), fail-next-write, "
                   "fail-next-read (each once); none clears them")
      ->required()
      ->type_name("FAULT")
      ->check(CLI::IsMember({"card-keeps-bytes", "fail-next-write", "fail-next-read", "none"}).description(""));
  example(fault, "kelbra --encoder d12c emulator fault fail-next-read\n  kelbra emulator fault none");
  fault->callback([&ctx, faults] {
    std::int32_t bits = 0;
    for (const std::string& f : *faults) {
      if (f == "card-keeps-bytes") bits |= KELBRA_EMULATOR_FAULT_CARD_KEEPS_BYTES;
      if (f == "fail-next-write") bits |= KELBRA_EMULATOR_FAULT_FAIL_NEXT_WRITE;
      if (f == "fail-next-read") bits |= KELBRA_EMULATOR_FAULT_FAIL_NEXT_READ;
    }
    if (bits != 0 && std::ranges::find(*faults, "none") != faults->end())
      throw UsageError("fault refused: \"none\" clears the faults, so it cannot go with others");
    check(controls().stage_faults(kind_number(ctx.kind()), bits), "stage the faults");
    const auto staged = bits == 0 ? std::vector<std::string>{} : *faults;
    if (ctx.json) return print_json({{"encoder", name_of(ctx.kind())}, {"faults", staged}});
    std::cout << (bits == 0 ? "No faults are staged" : "Faults staged") << " on the emulated " << name_of(ctx.kind())
              << " encoder" << (bits == 0 ? "" : ": " + CLI::detail::join(*faults, ", ")) << ".\n";
  });

  CLI::App* state = emu->add_subcommand("state", "Show the emulated encoder's state as JSON, and where it is kept.");
  example(state, "kelbra --encoder d12c emulator state");
  state->callback([&ctx] {
    const EncoderKind k = ctx.kind();
    const std::string path = text_of(controls().state_path, k, "find its state file");
    const std::string text = text_of(controls().state_json, k, "read its state");
    if (ctx.json) return print_json({{"encoder", name_of(k)}, {"path", path}, {"state", Json::parse(text)}});
    std::cout << "State of the emulated " << name_of(k) << " encoder, kept in " << path << ":\n"
              << Json::parse(text).dump(2) << "\n";
  });
}

}  // namespace kelbra::cli
