// Loads Kelbra.dll as a 32-bit Windows application does and proves its ABI:
// every export is found under its plain name and removes exactly its own
// arguments from the stack, and the library's behaviour reaches the scripted
// d12.dll and d12c.dll beside it. One line per check, then "N passed, M failed".
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "kelbra/kelbra.h"
#include "script.h"
#include "stack_probe.hpp"

namespace {

// The exports by family, as the header lists them.
// clang-format off
#define KELBRA_EXPORTS(X)                                                                                   \
  X(initializeUSB) X(CloseUSB) X(DirectWriteUSB) X(DirectReadUSB)                                           \
  X(Buzzer) X(SetReaderMode) X(ReadE2) X(WriteE2) X(ReadRID) X(ReadCardID_T5557) X(ReadBlock) X(WriteBlock) \
  X(hex_a) X(a_hex) X(GetDLLVersion) X(kelTest)                                                             \
  X(WriteCard) X(GuestCard) X(GuestCard1) X(GuestCard2) X(CheckOutCard)                                     \
  X(GroupCard) X(EmergencyCard) X(MasterCard) X(BuildingCard) X(FloorCard)                                  \
  X(RecordCard) X(RoomSetCard) X(TimeSetCard) X(LimitCard) X(GroupSetCard) X(ResetCard) X(CloseCard)        \
  X(CardErase)                                                                                              \
  X(ReadCard) X(GetCardTypeByCardDataStr) X(GetGuestLockNoByCardDataStr) X(GetGuestSTimeByCardDataStr)      \
  X(GetGuestETimeByCardDataStr) X(ReadRecord) X(GetOpenRecordByDataStr)                                     \
  X(IniCard) X(IniCard1) X(IniCard2) X(ReadWriteCardFlag)
// clang-format on

constexpr int kExportCount = 45;

// Only check changes these counters, and nothing guards them, so checks run on the main thread;
// issue_cards hands its results back in a CardThread instead.
int passed = 0;
int failed = 0;

void check(bool ok, const std::string& name, const std::string& detail = "") {
  std::printf("%s - %s\n", ok ? "ok" : "FAIL", name.c_str());
  if (!ok && !detail.empty()) std::printf("%s\n", detail.c_str());
  ++(ok ? passed : failed);
}

void check_equal(const std::string& name, const std::string& expected, const std::string& actual) {
  check(expected == actual, name, "  expected: " + expected + "\n  actual:   " + actual);
}

HMODULE kelbra = nullptr;

// An export as the header declares it: the pointer type carries the calling
// convention that an integrator's compiler would use.
template <class F>
F find(const char* name) {
  // A name that is not exported gives a null function pointer, which is passed on untested, so
  // calls through KELBRA_FN rely on the export being there.
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kelbra, name)));
}
#define KELBRA_FN(name) find<decltype(&::name)>(#name)

// ---- Text of transfers and buffers ------------------------------------------

std::string hex_of(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  char pair[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

// "W d12c 64 AA 01 E4 4F CC*60": runs of four or more equal bytes shortened.
std::string describe(const AbiTransfer& t) {
  std::string text(1, static_cast<char>(t.op));
  text += t.driver == ABI_D12 ? " d12" : " d12c";
  if (t.op == ABI_OPEN) return text;
  text += ' ';
  text += std::to_string(t.count);
  if (t.op != ABI_WRITE) return text;
  for (int i = 0; i < t.count;) {
    int run = 1;
    while (i + run < t.count && t.bytes[i + run] == t.bytes[i]) ++run;
    text += ' ';
    text += hex_of(&t.bytes[i], 1);
    // A shorter run prints one byte and moves on by one, so three equal bytes stay separate. Five
    // mixed bytes followed by 59 of CC end in "CC*59".
    if (run >= 4) {
      text += '*';
      text += std::to_string(run);
      i += run;
    } else {
      ++i;
    }
  }
  return text;
}

// The size and each entry come from separate calls, each taking the script's lock anew. Entries
// added after the size was read are left out, so cards_on_two_threads calls this only once both
// threads have ended.
std::vector<AbiTransfer> trace() {
  std::vector<AbiTransfer> entries(static_cast<std::size_t>(abi_trace_size()));
  for (std::size_t i = 0; i < entries.size(); ++i) abi_trace_at(static_cast<std::int32_t>(i), &entries[i]);
  return entries;
}

std::string trace_text() {
  std::string text;
  for (const AbiTransfer& t : trace()) text += (text.empty() ? "" : " | ") + describe(t);
  return text;
}

// A report as the encoder would answer: the given bytes, the rest 0xCC.
std::vector<std::uint8_t> report(std::initializer_list<std::uint8_t> head) {
  std::vector<std::uint8_t> r(head);
  r.resize(ABI_REPORT_BYTES, 0xCC);
  return r;
}

void queue(std::int32_t driver, const std::vector<std::uint8_t>& answer) {
  abi_queue_answer(driver, answer.data(), static_cast<std::int32_t>(answer.size()));
}

// ---- Every export: found, plain, and callee-pops (kelTest caller-pops) -------

char text_argument[] = "2506151430261231235901020304250615143026123123590102030425061514";
std::uint8_t bytes_argument[64] = {0x01, 0x02, 0x03, 0x04};
char out_buffer[KELBRA_RECORDS_SIZE + 64];

// Arguments that every export accepts without reading or writing outside
// them: encoder kind and integers 1, texts of hex digits long enough for any
// fixed length, and output buffers large enough for any export.
template <class T>
std::uint32_t probe_argument() {
  // The value fills one 4-byte stack slot, so pointers become their 32-bit addresses. The
  // static_assert turns a new parameter type into a build error until it has a branch here.
  if constexpr (std::is_integral_v<T>)
    return 1;
  else if constexpr (std::is_same_v<T, const char*>)
    return reinterpret_cast<std::uintptr_t>(text_argument);
  else if constexpr (std::is_same_v<T, const std::uint8_t*>)
    return reinterpret_cast<std::uintptr_t>(bytes_argument);
  else {
    static_assert(std::is_same_v<T, char*> || std::is_same_v<T, std::uint8_t*>, "an argument type the probe lacks");
    return reinterpret_cast<std::uintptr_t>(out_buffer);
  }
}

// On 32-bit x86 the calling convention is part of the function pointer's type, so overload
// resolution alone gives the answer and the pointer is not called.
template <class R, class... A>
constexpr bool callee_pops(R(__stdcall*)(A...)) {
  return true;
}
template <class R, class... A>
constexpr bool callee_pops(R(__cdecl*)(A...)) {
  return false;
}

// The braces evaluate the pack from left to right, so element 0 is the export's first argument.
template <class R, class... A>
std::vector<std::uint32_t> probe_arguments(R (*)(A...)) {
  return {probe_argument<A>()...};
}
template <class R, class... A>
std::vector<std::uint32_t> probe_arguments(R(__stdcall*)(A...)) {
  return {probe_argument<A>()...};
}

template <class F>
void check_export(const char* name, F declared) {
  const FARPROC found = GetProcAddress(kelbra, name);
  check(found != nullptr, std::string(name) + " is exported");
  if (found == nullptr) return;

  std::vector<std::uint32_t> args = probe_arguments(declared);
  args.push_back(0);  // keeps data() valid for no arguments
  // The zero pushed above is not an argument. For three arguments args holds 4 elements, arg_bytes
  // is 4 * 3 = 12, and the probe is told to push 12 / 4 = 3 values.
  const std::uint32_t arg_bytes = 4 * static_cast<std::uint32_t>(args.size() - 1);
  // With 12 argument bytes, a stdcall export has to leave 0 behind, while a cdecl one leaves all
  // 12 for its caller.
  const std::uint32_t expect_left = callee_pops(declared) ? 0 : arg_bytes;
  ProbeResult r{};
  // The probe calls the address found by name and restores ESP from its own frame, so a wrong
  // number of removed bytes becomes a failed check and the next export can still be probed.
  stack_probe(reinterpret_cast<const void*>(found), args.data(), arg_bytes / 4, &r);
  check(r.bytes_left == expect_left && r.saved_intact == 1,
        std::string(name) + (callee_pops(declared) ? " removes its " : " leaves its ") + std::to_string(arg_bytes) +
            " argument bytes and keeps EBX, ESI, EDI",
        "  left on the stack: " + std::to_string(r.bytes_left) + ", registers kept: " + std::to_string(r.saved_intact));
  // The @ suffix belongs to stdcall decoration, so cdecl exports skip this. Three arguments on
  // a_hex make the name "a_hex@12".
  if (callee_pops(declared)) {
    const std::string decorated = std::string(name) + "@" + std::to_string(arg_bytes);
    check(GetProcAddress(kelbra, decorated.c_str()) == nullptr, decorated + " is not exported");
  }
}

void exports_and_stack() {
  // Every transfer fails at once, so no device export gets as far as a wait.
  abi_reset();
  // Both drivers get failing results, so a call that reaches the wrong one also returns at once
  // and still shows in the trace. Reads fail too, because the reset left no answers queued.
  abi_set_results(ABI_D12, 0x57, 0x57);
  abi_set_results(ABI_D12C, 0x57, 0x57);
  int listed = 0;
#define CHECK_EXPORT(name)      \
  check_export(#name, &::name); \
  ++listed;
  KELBRA_EXPORTS(CHECK_EXPORT)
#undef CHECK_EXPORT
  check(listed == kExportCount, "the suite covers all 45 exports");
  // An empty trace would let the loop below prove nothing. The probe passes 1 for each integer, so
  // an entry for d12.dll means that a call ignored its encoder kind.
  const std::vector<AbiTransfer> t = trace();
  bool only_d12c = !t.empty();
  for (const AbiTransfer& e : t) only_d12c = only_d12c && e.driver == ABI_D12C;
  check(only_d12c, "encoder kind 1 reaches d12c.dll only");
}

// ---- Behaviour through the scripted drivers -----------------------------------

void hex_codec_and_identity() {
  char hex[16];
  std::memset(hex, '#', sizeof hex);
  const std::uint8_t bytes[] = {0x00, 0x9F, 0xA0, 0xFF};
  // The low 16 bits of 0x10004 are 4, and the expected text covers just 4 bytes, so the upper bits
  // have to be dropped. The '#' fill makes the comparison fail unless a NUL follows the eight
  // digits.
  const std::int16_t hex_result = KELBRA_FN(hex_a)(bytes, hex, 0x10004);
  check(hex_result == 1 && std::string(hex) == "009FA0FF", "hex_a of 00 9F A0 FF (count 0x10004) is 009FA0FF");

  std::uint8_t out[4] = {0x11, 0x11, 0x11, 0x11};
  // The count is in characters: 4 of them make 2 bytes, and out[2] shows the zero stored after
  // those over the 0x11 fill.
  check(KELBRA_FN(a_hex)("c9aB", out, 4) == 1 && out[0] == 0xC9 && out[1] == 0xAB && out[2] == 0,
        "a_hex of c9aB is C9 AB and a zero byte");
  std::memset(out, 0x11, sizeof out);
  check(KELBRA_FN(a_hex)("C9G0", out, 4) == 0 && out[0] == 0xC9 && out[1] == 0x11,
        "a_hex stops at G, keeping C9 and writing nothing more");

  // One byte more than the export may fill. The text has 18 characters and a NUL, so the '#' at
  // index 19 has to survive.
  char version[KELBRA_VERSION_SIZE + 1];
  std::memset(version, '#', sizeof version);
  const std::int32_t version_result = KELBRA_FN(GetDLLVersion)(version);
  check(version_result == 0 && std::string(version) == "Kelmut-V9-20250105" && version[KELBRA_VERSION_SIZE] == '#',
        "GetDLLVersion writes its 19 bytes and nothing more");
  check(KELBRA_FN(kelTest)() == KELBRA_TEST_VALUE, "kelTest returns 2011");
}

void command_on_each_encoder() {
  abi_reset();
  abi_set_results(ABI_D12, 5, 0);
  // The low byte of 0x100 is 00, so it has to select d12.dll as kind 0 does. In the same way 0x105
  // below has to give the same report as 5.
  check(KELBRA_FN(initializeUSB)(0x100) == 5, "initializeUSB(0x100) opens d12.dll and returns its result");
  check(KELBRA_FN(Buzzer)(0, 5) == 0, "Buzzer(0, 5) succeeds");
  check(KELBRA_FN(Buzzer)(1, 0x105) == 0, "Buzzer(1, 0x105) succeeds");
  check_equal("Buzzer sends the beep report to the driver of each kind",
              "O d12 | W d12 64 AA 02 80 05 2D CC*59 | W d12c 64 AA 02 80 05 2D CC*59", trace_text());

  abi_set_results(ABI_D12C, 0, 7);
  check(KELBRA_FN(Buzzer)(0xFF, 5) == 7, "Buzzer hands back d12c.dll's failed write, 7");
}

// The thread's pseudo-random state starts at 1 in each new thread, whatever
// other threads have drawn; each thread writes through its own encoder kind.
struct CardThread {
  std::int32_t encoder_kind;
  char guest[KELBRA_CARD_HEX_SIZE];
  char first_check_out[KELBRA_CARD_HEX_SIZE];
  char second_check_out[KELBRA_CARD_HEX_SIZE];
  std::int32_t results[3];
  DWORD id;
};

DWORD WINAPI issue_cards(LPVOID param) {
  auto* t = static_cast<CardThread*>(param);
  t->results[0] =
      KELBRA_FN(GuestCard)(t->encoder_kind, 0x345678, 5, 0x77, 0, 9, "2506151430", "2612312359", "01020304", t->guest);
  // The second check-out card is expected to continue the random bytes of the first, so both calls
  // must run in this order on one thread, with no other draw between them.
  t->results[1] = KELBRA_FN(CheckOutCard)(t->encoder_kind, 0x345678, 5, 0x77, "2506151430", t->first_check_out);
  t->results[2] = KELBRA_FN(CheckOutCard)(t->encoder_kind, 0x345678, 5, 0x77, "2506151430", t->second_check_out);
  return 0;
}

void cards_on_two_threads() {
  abi_reset();
  char main_thread[KELBRA_CARD_HEX_SIZE];
  // If the random state were shared, this draw would already have moved it on, and the workers'
  // first check-out cards would not carry the bytes expected below.
  KELBRA_FN(CheckOutCard)(1, 0x345678, 5, 0x77, "2506151430", main_thread);  // draws on this thread only

  CardThread threads[2]{};
  threads[1].encoder_kind = 1;
  HANDLE handles[2];
  for (int i = 0; i < 2; ++i) handles[i] = CreateThread(nullptr, 0, issue_cards, &threads[i], 0, &threads[i].id);
  const bool started = handles[0] != nullptr && handles[1] != nullptr;
  check(started, "two threads started");
  if (!started) return;
  // TRUE waits for both threads; only then are their buffers, results and trace entries complete.
  WaitForMultipleObjects(2, handles, TRUE, INFINITE);
  for (HANDLE h : handles) CloseHandle(h);

  for (const CardThread& t : threads) {
    const std::string who = "thread on encoder kind " + std::to_string(t.encoder_kind) + ": ";
    check(t.results[0] == 0 && t.results[1] == 0 && t.results[2] == 0, who + "every card written");
    check_equal(who + "guest card", "C9341678048382017765067B9E1CFDFBCCCCCCCC", t.guest);
    // Seven random bytes sit in two places of the 20-byte card: 29 23 BE 84 in bytes 4 to 7 and E1
    // 6C D6 in bytes 13 to 15.
    check_equal(who + "first check-out card carries 29 23 BE 84 ... E1 6C D6",
                "C93416782923BE847775067B9EE16CD6CCCCCCCC", t.first_check_out);
    // Characters 8 to 15 are bytes 4 to 7 of the card, the place where the first check-out card
    // has 29 23 BE 84.
    check_equal(who + "second check-out card goes on with AE 52 90 49", "AE529049",
                std::string(t.second_check_out).substr(8, 8));

    // The trace mixes the writes of both threads with the main thread's own card, so the entries
    // are separated by thread id.
    std::vector<std::string> own;
    for (const AbiTransfer& e : trace())
      if (e.thread == t.id) own.push_back(describe(e));
    // The trailing space matters: "W d12" alone is also the start of "W d12c 64", so the thread on
    // kind 0 would accept writes to the other driver.
    const std::string driver_write = t.encoder_kind == 0 ? "W d12 " : "W d12c ";
    bool own_driver_only = own.size() == 3;
    for (const std::string& d : own) own_driver_only = own_driver_only && d.starts_with(driver_write);
    check(own_driver_only, who + "three writes, each through its own driver, nothing else");
    // The expected report adds up to 3 + 16 + 16 + 1 + 28 = 64 bytes. front() is undefined on an
    // empty vector, so a thread without transfers compares as empty text.
    check_equal(who + "guest card's write-card report",
                driver_write + "64 AA 21 EC C9 34 16 78 04 83 82 01 77 65 06 7B 9E 1C FD FB CC*16 1B CC*28",
                own.empty() ? "" : own.front());
  }
}

// The guest card of the thread test, read back through the D12C encoder,
// which needs no discarded read and no wait.
void read_card_and_decode() {
  abi_reset();
  // The answer must be queued before ReadCard runs, or the read returns ABI_NO_ANSWER. The 36
  // bytes listed become 72 characters; the padding that report adds must not appear.
  queue(ABI_D12C, report({0x00, 0x00, 0x01, 0xC9, 0x34, 0x16, 0x78, 0x04, 0x83, 0x82, 0x01, 0x77,
                          0x65, 0x06, 0x7B, 0x9E, 0x1C, 0xFD, 0xFB, 0xCC, 0xCC, 0xCC, 0xCC, 0x10,
                          0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0}));
  char data[KELBRA_ANSWER_HEX_SIZE];
  check(KELBRA_FN(ReadCard)(1, data) == 0, "ReadCard(1) succeeds");
  check_equal("ReadCard hands over the 36 answer bytes as text",
              "000001C9341678048382017765067B9E1CFDFBCCCCCCCC102030405060708090A0B0C0D0", data);
  check_equal("ReadCard: one write and one read on d12c.dll", "W d12c 64 AA 01 E4 4F CC*60 | R d12c 64", trace_text());

  char kind[2] = {'#', '#'};
  check(KELBRA_FN(GetCardTypeByCardDataStr)(data, kind) == 0 && kind[0] == '6' && kind[1] == '#',
        "GetCardTypeByCardDataStr: kind 6, one byte written");
  char lock[KELBRA_LOCK_NO_SIZE];
  check(KELBRA_FN(GetGuestLockNoByCardDataStr)(0, data, lock) == 0, "GetGuestLockNoByCardDataStr succeeds");
  check_equal("lock number", "01020304", lock);
  char begin[KELBRA_DATE_TIME_SIZE];
  char end[KELBRA_DATE_TIME_SIZE];
  check(KELBRA_FN(GetGuestSTimeByCardDataStr)(0, data, begin) == 0, "GetGuestSTimeByCardDataStr succeeds");
  check_equal("begin time", "2506151430", begin);
  check(KELBRA_FN(GetGuestETimeByCardDataStr)(0, data, end) == 0, "GetGuestETimeByCardDataStr succeeds");
  check_equal("end time", "2612312359", end);

  // Two characters make a byte, so data[5] is the low digit of byte 2, and changing it turns that
  // byte from 01 into 02.
  data[5] = '2';  // read status 0x02: the card was not read
  std::memset(lock, '#', sizeof lock);
  check(KELBRA_FN(GetGuestLockNoByCardDataStr)(0, data, lock) == KELBRA_BAD_STATUS && lock[0] == '#',
        "a card data string with read status 02 is refused and nothing written");
}

// Three records, then a report out of sequence: on the D12C encoder the
// download ends at that first refused report (150 + 4 x 60 ms of waits).
void record_download() {
  abi_reset();
  const std::vector<std::uint8_t> records[] = {
      report({0x55, 0x01, 0x02, 0x03, 0x06, 0x7B, 0x9E, 0x17}),
      report({0x55, 0x0A, 0x0B, 0x0C, 0x1C, 0xFD, 0xFB, 0xFF}),
      report({0x55, 0x00, 0x00, 0x00, 0xF1, 0x08, 0x00, 0x00}),
  };
  std::string expected;
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> r = records[i];
    // Byte 36 holds the sequence number, counted from 0. The expected text includes it, so each
    // record is 37 bytes, or 74 characters.
    r[36] = static_cast<std::uint8_t>(i);
    queue(ABI_D12C, r);
    expected += hex_of(r.data(), 37);
  }
  queue(ABI_D12C, report({0x55}));  // sequence number 0xCC where 3 is due

  // The result is compared as a C string, so a NUL has to follow the 3 * 74 = 222 characters;
  // without it the '#' fill would show up.
  std::vector<char> out(KELBRA_RECORDS_SIZE, '#');
  check(KELBRA_FN(ReadRecord)(1, out.data()) == 0, "ReadRecord(1) returns 0");
  check_equal("ReadRecord stores the three records back to back", expected, out.data());
  // The fourth read fetches the refused report. A fifth would mean that the download went on after
  // it.
  check_equal("ReadRecord: the command, then four reads",
              "W d12c 64 AA 01 82 29 CC*60 | R d12c 64 | R d12c 64 | R d12c 64 | R d12c 64", trace_text());

  char time[KELBRA_RECORD_TIME_SIZE];
  check(KELBRA_FN(GetOpenRecordByDataStr)(out.data(), time) == 0, "GetOpenRecordByDataStr succeeds");
  check_equal("first record opened 25-06-15 14:30:46", "5250615143046", time);
}

}  // namespace

int main() {
  kelbra = LoadLibraryA("Kelbra.dll");
  check(kelbra != nullptr, "LoadLibrary(Kelbra.dll) with d12.dll and d12c.dll beside it");
  if (kelbra != nullptr) {
    exports_and_stack();
    hex_codec_and_identity();
    command_on_each_encoder();
    cards_on_two_threads();
    read_card_and_decode();
    record_download();
    FreeLibrary(kelbra);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  // A library that does not load counts as one failed check, so the exit code is 1 in that case
  // too.
  return failed == 0 ? 0 : 1;
}
