// Reading and explaining cards, records, and the encoder's own commands.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>

#include "cli.hpp"
#include "desk/json.hpp"
#include "service_desk.hpp"
#include "util/csv.hpp"
#include "util/platform.hpp"

namespace kelbra::cli {

namespace {

// what becomes the name of the JSON member, "answer" or "report" depending on the command. The
// text form is the bare hex digits, with nothing around them that a script would have to strip.
void print_answer(Context& ctx, std::string_view what, std::span<const std::uint8_t> bytes) {
  if (ctx.json)
    print_json({{"encoder", name_of(ctx.kind())}, {what, hex_text(bytes)}});
  else
    std::cout << hex_text(bytes) << "\n";
}

void print_done(Context& ctx, std::string_view sentence) {
  if (ctx.json)
    print_json({{"encoder", name_of(ctx.kind())}, {"done", true}});
  else
    std::cout << sentence << "\n";
}

// The service reads the card if one is in use, otherwise the local desk does, under a job of its
// own. Both give the same result type, so everything after this choice is shared.
void read_command(Context& ctx) {
  ServiceDesk* service = ctx.service();
  const desk::ReadResult result = done(service ? service->read_card() : ctx.desk().read_card(cli_job()));
  const CardRead& read = result.read;
  // Not const, because the text form adds a line to the fields further down.
  CardExplanation e = decode(read.image);
  if (ctx.json) {
    print_json({{"encoder", name_of(ctx.kind())},
                {"entry", result.entry},
                {"read_status", read.status},
                {"serial", hex_text(read.serial)},
                {"data_string", read.data_string()},
                {"card", desk::json::card(e)}});
    return;
  }
  std::cout << "The card on the " << name_of(ctx.kind()) << " encoder holds " << with_article(name_of(e.kind)) << ":\n";
  // The serial is not part of the decoded image, so it is added as one more field for the printed
  // explanation. The JSON branch has already returned by then and gives the serial as a member of
  // its own.
  e.fields.push_back({"serial", "Card serial", hex_text(read.serial), "read-card answer bytes 28-31"});
  print_explanation(e);
}

// text is taken by value since standard input may replace it. The input is read character by
// character up to its end, so blanks and the final newline reach decode as well.
void decode_command(Context& ctx, std::string text) {
  if (text.empty() || text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), {});
  // Decoding sends nothing, so whatever it refuses is the text given.
  const auto e = decode(text);
  if (!e) throw UsageError("card text refused: " + e.error().message);
  if (ctx.json) return print_json(desk::json::card(*e));
  std::string heading = with_article(name_of(e->kind));
  // with_article begins with a small "a" or "an", so changing the first letter is enough to start
  // the sentence: "a" becomes "A" and "an" becomes "An".
  heading.front() = 'A';
  std::cout << heading << ":\n";
  print_explanation(*e);
}

// A bar on standard error when a person watches it; the total is not known
// before the download ends, so it counts up to the most the encoder delivers.
void progress(std::size_t received) {
  constexpr std::size_t kWidth = 32;
  // Multiplied before dividing, since 32 / 256 would be zero in whole numbers: 64 records give 8
  // filled places and 24 dots. received must not exceed 256, or kWidth - filled could wrap round
  // to a huge length.
  const std::size_t filled = received * kWidth / 256;
  // The carriage return draws the bar over the previous one, and the flush makes it appear
  // although no line has ended. The caller ends the line when the download is over.
  std::cerr << "\rDownloading records [" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] "
            << received << std::flush;
}

// A record may hold bytes that are no real date; its time is then unset, and the words say so
// where a blank could pass for a missing column.
std::string time_text(const OpeningRecord& r) { return r.time ? r.time->text() : "no real date-time"; }

// max is text so that parse_number can check it, and its default "0" means no limit. since and
// until apply together with stored; records_command refuses them otherwise.
struct RecordsOptions {
  std::string format = "table", max = "0", room, since, until;
  bool stored = false;
};

// The records kept in the journal from earlier downloads.
void stored_records(Context& ctx, const RecordsOptions& o, const std::string& out) {
  // The dates are parsed before the journal is read, so a mistyped one is refused under its
  // option's name. At most 100000 records are asked for.
  desk::JournalFilter f;
  f.room = o.room;
  f.since = journal_time("--since", o.since);
  f.until = journal_time("--until", o.until);
  f.limit = 100000;
  const auto records = done(ctx.journal().records(f));
  if (out == "json") {
    Json list = Json::array();
    for (const auto& r : records) list.push_back(desk::json::stored_record(r));
    return print_json({{"records", list}});
  }
  if (out == "csv") {
    // As the journal's CSV: a room such as "-1+1" is no formula in a spreadsheet.
    std::cout << util::csv_line({"entry", "room", "downloaded", "index", "time", "seconds", "record"});
    for (const auto& r : records)
      std::cout << util::csv_line({std::to_string(r.entry), r.room, r.downloaded, std::to_string(r.index),
                                   r.time ? r.time->iso() : "", std::to_string(r.seconds), r.record});
    return;
  }
  // The count is printed even for an empty result, which then ends without a table heading.
  std::cout << records.size() << " stored opening record" << (records.size() == 1 ? "" : "s") << "\n";
  if (records.empty()) return;
  std::printf("%6s  %-6s  %-25s  %5s  %-16s  %7s  %s\n", "entry", "room", "downloaded", "#", "opened", "seconds",
              "record");
  for (const auto& r : records)
    std::printf("%6lld  %-6s  %-25s  %5zu  %-16s  %7d  %s\n", static_cast<long long>(r.entry), r.room.c_str(),
                r.downloaded.c_str(), r.index, r.time ? r.time->text().c_str() : "no real date-time", r.seconds,
                r.record.c_str());
}

void records_command(Context& ctx, const RecordsOptions& o) {
  const std::string out = ctx.json ? "json" : o.format;
  if (out != "table" && out != "csv" && out != "json")
    throw UsageError("--format \"" + printable(o.format) + "\" refused: it is table, csv or json");
  // The stored records need neither the encoder nor the key service, so this branch leaves before
  // both.
  if (o.stored) return stored_records(ctx, o, out);
  if (!o.since.empty() || !o.until.empty())
    throw UsageError("--since and --until choose among stored records: add --stored");
  // One download delivers at most 256 records.
  const auto max = static_cast<std::size_t>(parse_number("--max", o.max, 0, 256));
  ServiceDesk* service = ctx.service();
  // The bar needs a count of records as they arrive, which just the local download reports through
  // its callback. The test is on standard error, where the bar is drawn, so redirecting the
  // records to a file does not hide it.
  const bool bar = !service && util::is_terminal(stderr);
  std::size_t received = 0;
  // The service counts its own records: 0 (all) is the most one download gives.
  const auto result = service ? service->download_records(max == 0 ? 256 : static_cast<int>(max), o.room)
                              : ctx.desk().download_records(
                                    [&](const OpeningRecord&) {
                                      // Counted first, then compared: with --max 3 the third
                                      // record makes received 3, and 3 < 3 returns false to end
                                      // the download with that record kept. A max of 0 returns
                                      // true each time.
                                      ++received;
                                      if (bar) progress(received);
                                      return max == 0 || received < max;
                                    },
                                    o.room, cli_job());
  // Ends the line of the bar before done can raise an error, so the message does not run on behind
  // the bar.
  if (bar) std::cerr << "\n";
  // From here on the download is known to have succeeded, which is why the JSON branch may read
  // result->entry directly.
  const std::vector<OpeningRecord> records = done(result).records;

  if (out == "json") {
    Json list = Json::array();
    for (const auto& r : records) list.push_back(desk::json::record(r));
    return print_json({{"encoder", name_of(ctx.kind())}, {"entry", result->entry}, {"records", list}});
  }
  if (out == "csv") {
    std::cout << util::csv_line({"index", "time", "seconds", "record"});
    for (const auto& r : records)
      std::cout << util::csv_line(
          {std::to_string(r.index), r.time ? r.time->iso() : "", std::to_string(r.seconds), r.hex()});
    return;
  }
  std::cout << records.size() << " opening record" << (records.size() == 1 ? "" : "s") << " from the "
            << name_of(ctx.kind()) << " encoder\n";
  if (records.empty()) return;
  std::printf("%5s  %-16s  %7s  %s\n", "#", "opened", "seconds", "record");
  for (const auto& r : records)
    std::printf("%5zu  %-16s  %7d  %s\n", r.index, time_text(r).c_str(), r.seconds, r.hex().c_str());
}

// The words must match exactly, in small letters. Any other text is refused here, before the
// encoder is used.
RewriteMode rewrite_mode(const std::string& text) {
  if (text == "guest") return RewriteMode::ToGuest;
  if (text == "f") return RewriteMode::ToKindF;
  if (text == "same") return RewriteMode::Unchanged;
  if (text == "read-only") return RewriteMode::ReadOnly;
  throw UsageError("--to \"" + text + "\" refused: it is guest, f, same or read-only");
}

}  // namespace

void add_device_commands(CLI::App& app, Context& ctx) {
  CLI::App* read = app.add_subcommand("read", "Read the card on the encoder and explain what it holds.");
  example(read, "kelbra --encoder d12c read");
  read->callback([&ctx] { read_command(ctx); });

  auto text = std::make_shared<std::string>();
  CLI::App* dec = app.add_subcommand(
      "decode", "Explain a card image (40 hex digits) or card data string (72), given or on standard input.");
  dec->add_option("text", *text, "The hex text; - or nothing reads standard input")->type_name("HEX");
  example(dec, "kelbra decode C9341678048382017765067B9E1CFDFBCCCCCCCC");
  // The text is handed over as a copy, which decode_command may fill from standard input.
  dec->callback([&ctx, text] { decode_command(ctx, *text); });

  auto ro = std::make_shared<RecordsOptions>();
  CLI::App* rec = app.add_subcommand(
      "records", "Download the opening records the encoder holds (kept in the journal), or show the stored ones.");
  rec->add_option("--format", ro->format, "table, csv or json (--json also gives json)")->capture_default_str();
  rec->add_option("--max", ro->max, "Stop after this many records, 0 to 256; 0 takes all")->capture_default_str();
  rec->add_option("--room", ro->room, "The room whose lock the records came from; kept with them, or chosen by");
  rec->add_flag("--stored", ro->stored,
                "Show the records of earlier downloads from the journal; the encoder is not used");
  rec->add_option("--since", ro->since, "With --stored: downloaded from this date or date-time on");
  rec->add_option("--until", ro->until, "With --stored: downloaded up to this date (the whole day) or date-time");
  example(rec, "kelbra --encoder d12c records --format csv\n  kelbra records --stored --room 0305");
  rec->callback([&ctx, ro] { records_command(ctx, *ro); });

  auto beep_value = std::make_shared<std::string>("1");
  CLI::App* beep = app.add_subcommand("beep", "Sound the encoder's beeper.");
  beep->add_option("--value", *beep_value, "Beep byte sent to the encoder, 0 to 255")->capture_default_str();
  example(beep, "kelbra beep --value 1");
  // beep, mode, e2, rid, t5557, rewrite-kind and raw talk to ctx.encoder() directly and do not ask
  // for the key service, unlike read, records and init.
  beep->callback([&ctx, beep_value] {
    // Parsed before the encoder is asked for, so a value outside 0 to 255 is refused without
    // touching the device.
    const auto v = parse_byte("--value", *beep_value);
    done(ctx.encoder().beep(v));
    print_done(ctx, "The encoder beeped.");
  });

  // Both options write into one shared array, whose elements keep their address for as long as the
  // callback holds the pointer.
  auto modes = std::make_shared<std::array<std::string, 2>>();
  CLI::App* mode = app.add_subcommand("mode", "Set the encoder's reader mode.");
  mode->add_option("--mode1", (*modes)[0], "First mode byte, 0 to 255")->required();
  mode->add_option("--mode2", (*modes)[1], "Second mode byte, 0 to 255")->required();
  example(mode, "kelbra mode --mode1 1 --mode2 0");
  mode->callback([&ctx, modes] {
    const auto m1 = parse_byte("--mode1", (*modes)[0]), m2 = parse_byte("--mode2", (*modes)[1]);
    done(ctx.encoder().set_reader_mode(m1, m2));
    print_done(ctx, "The reader mode is set.");
  });

  CLI::App* e2 = app.add_subcommand("e2", "Read or write the encoder's E2 memory.");
  e2->require_subcommand(1);
  example(e2, "kelbra e2 write --address 0x10 --data 01020304\n  kelbra e2 read --address 0x10");
  // read and write share this address text. That works because e2 requires exactly one subcommand,
  // so one run fills it for one of them.
  auto e2_address = std::make_shared<std::string>("0");
  auto e2_data = std::make_shared<std::string>();
  CLI::App* e2_read = e2->add_subcommand("read", "Read the E2 memory from an address; prints the 36-byte answer.");
  e2_read->add_option("--address", *e2_address, "Address, 0 to 255")->capture_default_str();
  example(e2_read, "kelbra e2 read --address 0x10");
  e2_read->callback([&ctx, e2_address] {
    const auto a = parse_byte("--address", *e2_address);
    print_answer(ctx, "answer", done(ctx.encoder().read_e2(a)));
  });
  CLI::App* e2_write = e2->add_subcommand("write", "Write up to 59 bytes to the E2 memory at an address.");
  e2_write->add_option("--address", *e2_address, "Address, 0 to 255")->capture_default_str();
  e2_write->add_option("--data", *e2_data, "Bytes as hex digits")->required();
  example(e2_write, "kelbra e2 write --address 0x10 --data 01020304");
  e2_write->callback([&ctx, e2_address, e2_data] {
    const auto a = parse_byte("--address", *e2_address);
    const auto data = parse_bytes("--data", *e2_data);
    // The option's name goes along so that a refusal of the bytes, such as too many of them, can
    // be tied to --data.
    done(ctx.encoder().write_e2(a, data), "--data");
    print_done(ctx, "Wrote " + std::to_string(data.size()) + " bytes to the E2 memory.");
  });

  CLI::App* rid = app.add_subcommand("rid", "Read the encoder's RID; prints the 36-byte answer.");
  example(rid, "kelbra rid");
  rid->callback([&ctx] { print_answer(ctx, "answer", done(ctx.encoder().read_rid())); });

  CLI::App* t5557 = app.add_subcommand("t5557", "Read the ID of the T5557 card on the encoder; prints the answer.");
  example(t5557, "kelbra t5557");
  t5557->callback([&ctx] { print_answer(ctx, "answer", done(ctx.encoder().read_t5557_id())); });

  auto init_type = std::make_shared<std::string>("0");
  auto init_data = std::make_shared<std::string>();
  CLI::App* init = app.add_subcommand("init", "Initialise the card on the encoder; prints the encoder's answer.");
  init->add_option("--type", *init_type, "Card type: 0, 1 or 2; with --data 0 or 1")->capture_default_str();
  // Kept to tell an absent --data from one with an empty text, which the string alone cannot show.
  const CLI::Option* data_given =
      init->add_option("--data", *init_data, "4 or 6 bytes as hex digits, sent with the command");
  example(init, "kelbra init --type 1 --data 0A0B0C0D");
  init->callback([&ctx, init_type, init_data, data_given] {
    const bool with_data = data_given->count() != 0;
    // The allowed range depends on the data: --type 2 is accepted alone and refused together with
    // --data. with_data must therefore be known first.
    const int type = static_cast<int>(parse_number("--type", *init_type, 0, with_data ? 1 : 2));
    std::optional<std::vector<std::uint8_t>> data;
    // data stays an empty optional without --data, so the desk can tell "no bytes sent" from a
    // list that happens to be empty.
    if (with_data) data = parse_bytes("--data", *init_data);
    ServiceDesk* service = ctx.service();
    print_answer(ctx, "answer",
                 done(service ? service->init_card(type, data) : ctx.desk().init_card(type, data, cli_job()),
                      with_data ? "--data" : ""));
  });

  auto to = std::make_shared<std::string>();
  CLI::App* rewrite = app.add_subcommand("rewrite-kind", "Read the card and write it back with another kind code.");
  rewrite->add_option("--to", *to, "guest (kind code 6), f (kind code F), same (unchanged) or read-only")->required();
  example(rewrite, "kelbra rewrite-kind --to guest");
  rewrite->callback([&ctx, to] {
    // The word is translated before the encoder is reached, so a wrong --to leaves the card as it
    // was.
    const RewriteMode mode = rewrite_mode(*to);
    const auto serial = done(ctx.encoder().rewrite_kind(mode));
    if (ctx.json) return print_json({{"encoder", name_of(ctx.kind())}, {"serial", hex_text(serial)}});
    // All modes give back a serial, but read-only writes nothing, and the sentence has to say so.
    std::cout << (mode == RewriteMode::ReadOnly ? "Read the card; nothing was written." : "Wrote the card back.")
              << " Serial " << hex_text(serial) << "\n";
  });

  CLI::App* raw = app.add_subcommand("raw", "Send or receive one raw report, bypassing the command frames.");
  raw->require_subcommand(1);
  // A read delivers only what a command made the encoder answer.
  constexpr std::string_view kRawExample =
      "kelbra --encoder d12c raw write AA01E4 4F\n  kelbra --encoder d12c raw read";
  example(raw, kRawExample);
  // Collects the pieces as the shell split them, so that the bytes may be typed with or without
  // blanks.
  auto raw_bytes = std::make_shared<std::vector<std::string>>();
  CLI::App* raw_write = raw->add_subcommand("write", "Send 1 to 64 bytes as they are.");
  raw_write->add_option("bytes", *raw_bytes, "The bytes as hex digits, in one or more pieces")
      ->type_name("HEX")
      ->required();
  example(raw_write, "kelbra raw write AA028005 2D");
  raw_write->callback([&ctx, raw_bytes] {
    // Pieces are joined as if blanks stood between them, which hex text ignores.
    std::string text;
    // The pieces "AA028005" and "2D" become "AA028005 2D", five bytes. The blank goes in front of
    // every piece but the first.
    for (const std::string& piece : *raw_bytes) text += (text.empty() ? "" : " ") + piece;
    const auto bytes = parse_bytes("bytes", text);
    done(ctx.encoder().raw_write(bytes), "bytes");
    print_done(ctx, "Sent " + std::to_string(bytes.size()) + " bytes.");
  });
  CLI::App* raw_read = raw->add_subcommand("read", "Read one 64-byte report.");
  example(raw_read, kRawExample);
  // Sends nothing itself, so there must be a report waiting from an earlier command. It is named
  // "report" in JSON because it is the raw data and not the answer to a command frame.
  raw_read->callback([&ctx] { print_answer(ctx, "report", done(ctx.encoder().raw_read())); });
}

}  // namespace kelbra::cli
