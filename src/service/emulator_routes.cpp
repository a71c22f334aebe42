// The emulated encoder's controls, loaded from its library at run time.
#include "service/emulator_routes.hpp"

#include <algorithm>

#include "emulator_control/emulator_control.hpp"

namespace kelbra::service {

namespace {

// Puts typed C++ calls in front of the emulator library's table of C functions. loaded_emulator()
// fetches that table and wraps it in one Loaded object; each method then turns its arguments into
// plain codes, pointers and bit masks, and the numeric answer back into a sentence. The kind is
// passed as 0 for D12 and 1 for any other.
std::int32_t code_of(EncoderKind k) { return k == EncoderKind::D12 ? 0 : 1; }

class Loaded : public EmulatorControl {
 public:
  explicit Loaded(const emulator::Control& c) : c_(c) {}

  std::string place_card(EncoderKind kind, const std::optional<std::array<std::uint8_t, 20>>& image,
                         const std::optional<std::array<std::uint8_t, 4>>& serial) override {
    // A null pointer stands for an image or serial that was not given. Both arrays belong to the
    // caller and live through the call.
    return text_of(c_.place_card(code_of(kind), image ? image->data() : nullptr, serial ? serial->data() : nullptr));
  }
  std::string remove_card(EncoderKind kind) override { return text_of(c_.remove_card(code_of(kind))); }
  std::string reset(EncoderKind kind) override { return text_of(c_.reset(code_of(kind))); }
  std::string add_records(EncoderKind kind, const std::vector<std::array<std::uint8_t, 37>>& records) override {
    // The library takes one flat block and a record count: 3 records become 111 bytes with a count
    // of 3.
    std::vector<std::uint8_t> bytes;
    for (const auto& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
    return text_of(c_.add_records(code_of(kind), bytes.data(), static_cast<std::int32_t>(records.size())));
  }
  std::string stage_faults(EncoderKind kind, const std::vector<std::string_view>& faults) override {
    // Runs parallel to kEmulatorFaults, so a change of order in one must be made in the other.
    static constexpr std::array<std::int32_t, kEmulatorFaults.size()> kBits = {KELBRA_EMULATOR_FAULT_CARD_KEEPS_BYTES,
                                                                               KELBRA_EMULATOR_FAULT_FAIL_NEXT_WRITE,
                                                                               KELBRA_EMULATOR_FAULT_FAIL_NEXT_READ};
    std::int32_t bits = 0;
    for (const std::string_view f : faults) {
      const auto at = std::ranges::find(kEmulatorFaults, f);
      // Returns before the library is called, so one unknown name leaves the staged faults as they
      // were. An empty list passes 0 and clears them.
      if (at == kEmulatorFaults.end()) return "the emulated encoder has no fault \"" + std::string(f) + "\"";
      bits |= kBits[static_cast<std::size_t>(at - kEmulatorFaults.begin())];
    }
    return text_of(c_.stage_faults(code_of(kind), bits));
  }
  std::optional<std::string> state(EncoderKind kind, std::string& why) override {
    // The first call, with no buffer, asks for the size and the second fills it. The size includes
    // the closing zero byte: an answer of 120 leaves 119 characters of text.
    const std::int32_t size = c_.state_json(code_of(kind), nullptr, 0);
    if (size <= 0) {
      why = text_of(size);
      return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    const std::int32_t r = c_.state_json(code_of(kind), text.data(), size);
    // The state may have grown between the two calls; an answer larger than the buffer is not used
    // as text.
    if (r <= 0 || r > size) {
      why = text_of(r);
      return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(r) - 1);
    return text;
  }

 private:
  std::string text_of(std::int32_t r) const {
    if (r == KELBRA_EMULATOR_OK) return "";
    return std::string("the emulated encoder answered: ") + c_.result_text(r);
  }
  const emulator::Control& c_;
};

}  // namespace

EmulatorControl* loaded_emulator(std::string& why) {
  const auto c = emulator::control();
  if (!c) {
    why = c.error();
    return nullptr;
  }
  // Built on the first call that finds the library and shared by later ones. A failed call returns
  // before this line, so the next one tries again. It keeps a reference to the control table,
  // which must stay loaded.
  static Loaded e(**c);
  return &e;
}

}  // namespace kelbra::service
