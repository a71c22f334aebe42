// The desk in hotel words: room keys, the rooms table, the journal and the
// configuration.
#include <algorithm>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <utility>

#include "cli.hpp"
#include "desk/journal_query.hpp"
#include "desk/json.hpp"
#include "desk/vocabulary.hpp"
#include "service_desk.hpp"
#include "desk/rooms.hpp"
#include "util/csv.hpp"

namespace kelbra::cli {

namespace {

// Each key subcommand gets its own KeyOptions on the heap. CLI11 writes the parsed text into these
// fields through references, and the callback's shared_ptr keeps them alive after key_commands has
// returned. Times and nights stay as text, so an empty string means the option was not given.
struct KeyOptions {
  std::string room, begin = "now", until, nights, reference, guest;
  int keys = 1;
};

// The operation word recorded with the card picks the sentence. An operation that is none of the
// four key words falls through to the last line, which names the card by its kind.
std::string sentence_of(const desk::Issued& i) {
  if (i.operation == "key-new") return "New key for room " + i.room;
  if (i.operation == "key-duplicate") return "Duplicate key for room " + i.room;
  if (i.operation == "key-extend") return "Extended key for room " + i.room;
  if (i.operation == "key-checkout") return "Check-out card for room " + i.room;
  return "Wrote " + with_article(name_of(kind_of(i.card)));
}

std::string read_file(const std::string& path) {
  // Opened in binary mode so that the parser sees the bytes as they were saved; the character
  // encoding is settled later, from the CsvFormat. An empty file gives an empty string here, not
  // an error.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("the file " + printable(path) + " could not be opened; check its name and permissions");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void key_commands(CLI::App& app, Context& ctx) {
  CLI::App* key = app.add_subcommand("key", "Room keys in hotel words: new, duplicate, extend, checkout.");
  key->group("Desk");
  key->require_subcommand(1);
  example(key,
          "kelbra rooms import rooms.csv\n  kelbra key new --room 0305 --nights 2\n  kelbra key duplicate --room 0305");

  // This and end_options run while the commands are being set up. The references they hand to
  // CLI11 point into the KeyOptions, so the object passed as o has to outlive the parsing.
  auto room_option = [](CLI::App* sub, KeyOptions& o) {
    sub->add_option("--room", o.room, "The room, as in the rooms table (kelbra rooms list)")->required();
    sub->add_option("--reference", o.reference, "An outside reference kept in the journal, e.g. the reservation");
  };
  auto end_options = [](CLI::App* sub, KeyOptions& o) {
    sub->add_option("--until", o.until, "Valid until: YYYY-MM-DDThh:mm; or give --nights");
    sub->add_option("--nights", o.nights, "Valid until the hotel's check-out time so many nights later");
  };
  // Turns the texts into a request, and is copied into the callbacks that use it. Only options
  // that were given are set, and --until and --nights are both passed on if both are present, so
  // choosing between them is left to the desk. extend passes false for with_begin because it
  // offers no --begin, and the default "now" must not slip into its request.
  auto request = [&ctx](const KeyOptions& o, bool with_begin) {
    desk::KeyRequest r;
    r.room = o.room;
    if (with_begin) r.begin = date_time(ctx, "--begin", o.begin);
    if (!o.until.empty()) r.until = date_time(ctx, "--until", o.until);
    if (!o.nights.empty()) r.nights = static_cast<int>(parse_number("--nights", o.nights, 1, 365));
    return r;
  };

  auto n = std::make_shared<KeyOptions>();
  CLI::App* create = key->add_subcommand("new", "A new key for a room: its lock, from now (or --begin) to the end.");
  room_option(create, *n);
  create->add_option("--begin", n->begin, "Valid from: YYYY-MM-DDThh:mm, or now")->capture_default_str();
  end_options(create, *n);
  create->add_option("--keys", n->keys, "How many keys: the first, then a duplicate on each next card placed")
      ->check(CLI::Range(1, desk::kMostKeysAtOnce))
      ->capture_default_str();
  create->add_option("--guest", n->guest, "The guest's name, kept in the journal with the key");
  example(create, "kelbra key new --room 0305 --nights 2 --reference R-1001");
  // The callback runs after parsing, when the local variables of key_commands are gone: n and
  // request are therefore copied in. ctx is held by reference and must still exist when the app is
  // parsed.
  create->callback([&ctx, n, request] {
    desk::Job job = cli_job(n->reference);
    // The guest's name travels in the job when this process works the desk itself; the service
    // calls below take the same name as an argument of their own. Both paths need it, or the
    // journal entry would lack the guest.
    job.guest = n->guest;
    // The request is built before the service or the desk is asked for, so a date or a number of
    // nights that is refused stops the command before a card is touched.
    const desk::KeyRequest r = request(*n, true);
    // A null pointer means that no key service is used and the command works through ctx.desk().
    // The other key commands make the same choice, so a change to one branch usually needs its
    // counterpart in the other.
    ServiceDesk* service = ctx.service();
    // One key goes through the single-key call and prints a single object under --json. Two or
    // more print an object with the members "keys" and "stopped", so a script has to expect a
    // different shape once --keys is above 1.
    if (n->keys == 1)
      return print_issued(ctx, done(service ? service->room_key("new", r, n->reference, n->guest)
                                            : ctx.desk().key_new(r, job, ctx.verify())));
    Json keys = Json::array();
    // Called for the keys as they are issued. Text is printed at once, so the clerk sees each
    // card's result while the next one is due; JSON is collected instead, because the output must
    // be one document.
    const auto each = [&](const desk::Issued& i) {
      if (ctx.json)
        keys.push_back(desk::json::issued(i, ctx.kind()));
      else
        print_issued(ctx, i);
    };
    // A set that breaks off part way still comes back as a value, with the keys that were written
    // and the reason in set.stopped. That is how the finished keys can be reported along with the
    // failure.
    const auto set = done(service ? service->key_new_set(r, n->keys, n->guest, n->reference, each)
                                  : ctx.desk().key_new_set(r, n->keys, job, ctx.verify(), each));
    if (ctx.json)
      print_json({{"keys", keys}, {"stopped", set.stopped ? desk::json::error(*set.stopped)["error"] : Json(nullptr)}});
    // A complete set ends here. A stopped one goes on to the throw below in both output forms, so
    // the command fails even though some keys were written: with --keys 3 and a refusal at the
    // third, the text reads "2 of 3 keys".
    if (!set.stopped) return;
    if (!ctx.json)
      std::cerr << "kelbra: " << set.keys.size() << " of " << n->keys << " keys for room " << n->room
                << " were written; the next one was not: " << set.stopped->message
                << ". Make it with kelbra key duplicate --room " << n->room << ".\n";
    // Thrown last, once the JSON object or the message on standard error is out, so that the
    // failure code does not replace the report of the cards that already exist.
    throw Reported{kExitFailure};
  });

  auto d = std::make_shared<KeyOptions>();
  CLI::App* dup = key->add_subcommand("duplicate", "Another key like the room's current one: both open the door.");
  room_option(dup, *d);
  example(dup, "kelbra key new --room 0305 --nights 2\n  kelbra key duplicate --room 0305");
  // Unlike "new", this takes no dates: the request holds the room and three empty values, and the
  // new card's times come from the room's current key.
  dup->callback([&ctx, d] {
    ServiceDesk* service = ctx.service();
    print_issued(ctx, done(service ? service->room_key("duplicate", {d->room, {}, {}, {}}, d->reference)
                                   : ctx.desk().key_duplicate(d->room, cli_job(d->reference), ctx.verify())));
  });

  auto x = std::make_shared<KeyOptions>();
  CLI::App* extend = key->add_subcommand("extend", "The room's current key with a later end (--nights after its end).");
  room_option(extend, *x);
  end_options(extend, *x);
  example(extend, "kelbra key new --room 0305 --nights 2\n  kelbra key extend --room 0305 --nights 1");
  extend->callback([&ctx, x, request] {
    // Built without a begin, so what reaches the desk is the room and the new end. As with "new",
    // a bad --until or --nights is refused before the service or the desk is used.
    const desk::KeyRequest r = request(*x, false);
    ServiceDesk* service = ctx.service();
    print_issued(ctx, done(service ? service->room_key("extend", r, x->reference)
                                   : ctx.desk().key_extend(r, cli_job(x->reference), ctx.verify())));
  });

  auto c = std::make_shared<KeyOptions>();
  CLI::App* out = key->add_subcommand("checkout", "A check-out card for the room; it then has no current key.");
  room_option(out, *c);
  example(out, "kelbra key checkout --room 0305");
  out->callback([&ctx, c] {
    ServiceDesk* service = ctx.service();
    // The service call takes the same request type as the other key operations, with everything
    // but the room left empty. The local call needs just the room, and its reference travels
    // inside the job.
    print_issued(ctx, done(service ? service->room_key("checkout", {c->room, {}, {}, {}}, c->reference)
                                   : ctx.desk().key_checkout(c->room, cli_job(c->reference), ctx.verify())));
  });
}

void rooms_commands(CLI::App& app, Context& ctx) {
  CLI::App* rooms = app.add_subcommand("rooms", "The rooms table: room number to lock number.");
  rooms->group("Desk");
  rooms->require_subcommand(1);
  example(rooms, "kelbra rooms import rooms.csv\n  kelbra rooms list");

  // Four separate shared values play the part that KeyOptions has for the keys: CLI11 writes into
  // them and the callback's copies of the pointers keep them alive. Their initial values are the
  // defaults shown in the help.
  auto file = std::make_shared<std::string>();
  auto replace = std::make_shared<bool>(false);
  auto encoding = std::make_shared<std::string>("utf-8");
  auto separator = std::make_shared<std::string>();
  CLI::App* import = rooms->add_subcommand(
      "import", "Import rooms from CSV (columns room, lock, building, floor): the whole file or nothing.");
  import->add_option("file", *file, "The CSV file; its first line names the columns")->required()->type_name("FILE");
  import->add_flag("--replace", *replace, "Remove every room first, so the table is the file");
  import
      ->add_option("--encoding", *encoding,
                   "utf-8, windows-1252 or latin-1: how the file was saved (a UTF-8 byte-order mark wins)")
      ->capture_default_str();
  import->add_option("--separator", *separator, "',' or ';' (default: whichever the header line uses)");
  example(import, "kelbra rooms import rooms.csv\n  kelbra rooms import --encoding windows-1252 rooms.csv");
  import->callback([&ctx, file, replace, encoding, separator] {
    // The format is checked completely before the file is opened, so a wrong --encoding or
    // --separator is reported even when the file name is wrong too.
    desk::CsvFormat format;
    const auto named = util::text_encoding_named(*encoding);
    if (!named)
      throw UsageError("--encoding \"" + printable(*encoding) + "\" refused: it is utf-8, windows-1252 or latin-1");
    format.encoding = *named;
    // With no --separator, format.separator keeps its default and the choice is left to the
    // parser, which goes by the header line.
    if (!separator->empty()) {
      if (*separator != "," && *separator != ";")
        throw UsageError("--separator \"" + printable(*separator) + "\" refused: it is ',' or ';'");
      // The check above lets through exactly "," or ";", so the first character is the whole text.
      format.separator = (*separator)[0];
    }
    // The file name is passed along with the text so that the parser can name the file in what it
    // reports.
    const auto parsed = desk::parse_rooms_csv(read_file(*file), *file, format);
    // The parse result is unwrapped before the journal is asked for. A file that cannot be parsed
    // therefore leaves the table as it was, which matters most with --replace, where the old rooms
    // would be removed.
    const auto rooms = done(parsed);
    const std::size_t count = done(ctx.journal().import_rooms(rooms, *replace));
    if (ctx.json) return print_json({{"imported", count}, {"file", *file}});
    std::cout << "Imported " << count << " room" << (count == 1 ? "" : "s") << " from " << printable(*file) << ".\n";
  });

  CLI::App* list = rooms->add_subcommand("list", "List the rooms table.");
  example(list, "kelbra rooms list");
  list->callback([&ctx] {
    const auto rooms = done(ctx.journal().rooms());
    if (ctx.json) {
      Json out = Json::array();
      for (const auto& r : rooms) out.push_back(desk::json::room(r));
      return print_json({{"rooms", out}});
    }
    // The widths are minimums: a longer building name is printed in full and pushes the floor to
    // the right. The heading uses the same format as the rows, so a change to one must be made in
    // the other.
    std::printf("%-8s  %-9s  %-12s  %s\n", "room", "lock", "building", "floor");
    for (const auto& r : rooms)
      std::printf("%-8s  %-9s  %-12s  %s\n", r.number.c_str(), r.lock.text().c_str(), r.building.c_str(),
                  r.floor.c_str());
  });
}

// Everything is text, and an empty string means not given; an explicit --room "" therefore filters
// nothing. page is text too, so that parse_number can refuse a bad --limit in the same manner as
// the other numbers.
struct JournalOptions {
  std::string room, reference, actor, encoder, since, until, operation, status, job, before, after, page = "1000",
                                                                                                    format = "table";
};

// Each filter of kelbra journal: its option and the journal's word it gives.
struct JournalFilterOption {
  // option is the spelling used in messages and in the command for the next page. text and word
  // are pointers to members, so one loop can copy any filter from JournalOptions to JournalWords.
  const char* option;
  std::string JournalOptions::* text;
  std::optional<std::string> desk::JournalWords::* word;
  const char* word_name;
};
// This table serves three purposes: it fills the query's words, turns a refused word back into its
// option, and repeats the filters in the next page's command. A new filter needs a row here as
// well as its add_option in journal_command. --before and --after are left out because they are
// cursors and change from page to page.
constexpr JournalFilterOption kJournalFilters[] = {
    {"--room", &JournalOptions::room, &desk::JournalWords::room, "room"},
    {"--reference", &JournalOptions::reference, &desk::JournalWords::reference, "reference"},
    {"--actor", &JournalOptions::actor, &desk::JournalWords::actor, "actor"},
    {"--encoder", &JournalOptions::encoder, &desk::JournalWords::encoder, "encoder"},
    {"--operation", &JournalOptions::operation, &desk::JournalWords::operation, "operation"},
    {"--status", &JournalOptions::status, &desk::JournalWords::state, "state"},
    {"--job", &JournalOptions::job, &desk::JournalWords::job, "job"},
    {"--since", &JournalOptions::since, &desk::JournalWords::since, "since"},
    {"--until", &JournalOptions::until, &desk::JournalWords::until, "until"},
};

// The query the options ask for, through the journal's one reading of its
// words (the HTTP journal's too); a refusal names the option.
desk::JournalQuery journal_query_of(const JournalOptions& o, const util::TimeZone& zone) {
  // A word is set just for the options that hold text; the others stay empty optionals, which is
  // how the journal's reading tells "not asked" from a value.
  desk::JournalWords words;
  for (const auto& f : kJournalFilters)
    if (!(o.*f.text).empty()) words.*f.word = o.*f.text;
  if (!o.before.empty()) words.before = o.before;
  if (!o.after.empty()) words.after = o.after;
  auto q = desk::journal_query(words, zone);
  if (!q) {
    // The guess "--" plus the word is right for before and after, which have no row in the table.
    // The loop then corrects names that differ: the word "state" becomes --status, the option
    // listed in the table.
    std::string option = "--" + q.error().word;
    for (const auto& f : kJournalFilters)
      if (q.error().word == f.word_name) option = f.option;
    throw UsageError(option + " " + q.error().message);
  }
  // As the web desk shows it: one entry a job, as it ended, unless the
  // clerk asks for what is still under way.
  q->finished_only = o.status != "pending" && o.status != "processing";
  // Nothing in this command prints a total, so the query does not ask for one.
  q->count = false;
  return *q;
}

// A word as the shell takes it back.
std::string shell_word(const std::string& text) {
  // Text made up wholly of letters, digits and these marks goes back unquoted, as 0305 does. An
  // empty text must not take this path: unquoted it would vanish from the command line, so it
  // becomes '' below.
  if (!text.empty() && std::ranges::all_of(text, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_./:@%+=,-").contains(c);
      }))
    return text;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The command that reads the next page of the same query: every filter
// given, the journal and page size given, and the cursor.
std::string next_page_command(const Context& ctx, const JournalOptions& o, bool page_size_given, bool oldest_first,
                              std::int64_t next) {
  // --config and --journal belong to the program and stand before the word "journal"; the filters
  // belong to the subcommand and stand after it. With --room 0305, --limit 50 and the cursor 812
  // the result is: kelbra journal --room 0305 --limit 50 --before 812.
  std::string command = "kelbra";
  if (!ctx.config_file.empty()) command += " --config " + shell_word(ctx.config_file);
  if (!ctx.journal_file.empty()) command += " --journal " + shell_word(ctx.journal_file);
  command += " journal";
  for (const auto& f : kJournalFilters)
    if (!(o.*f.text).empty()) command += std::string(" ") + f.option + " " + shell_word(o.*f.text);
  if (page_size_given) command += " --limit " + shell_word(o.page);
  // The cursor that was given is dropped and the new one takes its place, in the same reading
  // direction. Repeating both would ask for a different stretch of the journal.
  return command + (oldest_first ? " --after " : " --before ") + std::to_string(next);
}

void print_csv_head() {
  // The names stand in the same order as the seventeen cells of print_csv. Scripts may go by
  // either name or position, so a new column has to be added to both lists at the same place.
  std::cout << util::csv_line({"id", "time", "workstation", "encoder", "operation", "room", "kind", "lock", "begin",
                               "end", "serial", "status", "verified", "failure", "message", "actor", "reference"});
}

// A cell a spreadsheet would take for a formula is written as text (util/csv).
void print_csv(const desk::Entry& e) {
  // Lock, begin and end are optional in an entry; where one is missing the cell is left empty,
  // which keeps the later cells under their headings.
  std::cout << util::csv_line({std::to_string(e.id), e.time, e.workstation, e.encoder, e.operation, e.room, e.kind,
                               e.lock ? e.lock->text() : "", e.begin ? e.begin->iso() : "", e.end ? e.end->iso() : "",
                               e.serial, e.status, e.verified ? "yes" : "no", e.failure, e.message, e.actor,
                               e.reference});
}

// kelbra journal export and backup: the whole record, for elsewhere.
void journal_copies(CLI::App& journal, Context& ctx) {
  struct ExportOptions {
    std::string format = "jsonl";
    bool jobs = false;
  };
  // export and backup keep their options apart from those of the parent command, so the --format
  // here has its own default, jsonl, and its own list of accepted words.
  auto o = std::make_shared<ExportOptions>();
  CLI::App* exporting = journal.add_subcommand(
      "export",
      "Write every entry of the journal, oldest first, to standard output: the cards written, read and "
      "erased, or with --jobs every state change of the key service's jobs.");
  exporting->add_option("--format", o->format, "jsonl (one JSON object a line) or csv")->capture_default_str();
  exporting->add_flag("--jobs", o->jobs, "The key service's jobs instead of the card entries");
  example(exporting, "kelbra journal export --format csv > journal.csv");
  exporting->callback([&ctx, o] {
    if (o->format != "jsonl" && o->format != "csv")
      throw UsageError("--format \"" + printable(o->format) + "\" refused: it is jsonl or csv");
    desk::Journal& journal = ctx.journal();
    // Keeps the outcome of the reading until the output has been flushed; both branches below set
    // it.
    desk::DeskResult<void> read;
    if (o->jobs) {
      if (o->format == "csv")
        std::cout << util::csv_line(
            {"at", "job", "state", "encoder", "operation", "actor", "reference", "created", "finished", "error"});
      read = journal.each_job_entry([&o](const desk::JobHistoryEntry& e) {
        if (o->format == "jsonl") {
          // e.job is already JSON text and is put in unparsed, which gives
          // {"at":"2026-12-23T14:51:05.123Z","job":{...}}. The time stamp is written without
          // escaping. The line is valid as long as the stored job is valid JSON on a single line
          // and the stamp contains no quote or backslash.
          std::cout << R"({"at":")" << e.at << R"(","job":)" << e.job << "}\n";
          return;
        }
        // The last argument turns exceptions off: text that is not JSON gives a discarded value,
        // which is no object. Such a job still gets its row, with the time and otherwise empty
        // cells, and the export goes on.
        const Json j = Json::parse(e.job, nullptr, false);
        const auto text = [&j](const char* key) {
          const auto it = j.is_object() ? j.find(key) : j.end();
          // A value that is missing, null or not a string gives an empty cell. A job that has not
          // finished therefore simply has nothing under "finished".
          return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string error =
            j.is_object() && j.contains("error") && j["error"].is_object() ? j["error"].value("message", "") : "";
        std::cout << util::csv_line({e.at, j.is_object() ? j.value("id", Json(0)).dump() : "", text("state"),
                                     text("encoder"), text("operation"), text("actor"), text("reference"),
                                     text("created"), text("finished"), error});
      });
    } else {
      if (o->format == "csv") print_csv_head();
      read = journal.each_entry([&o](const desk::Entry& e) {
        if (o->format == "csv")
          print_csv(e);
        else
          std::cout << desk::json::entry(e).dump() << "\n";
      });
    }
    // The entries are written as they are read, so some may be out before an error occurs.
    // Flushing first puts them ahead of the error that done may raise, and a partial export still
    // ends in failure.
    std::cout.flush();
    done(read);
  });

  auto file = std::make_shared<std::string>();
  CLI::App* backup = journal.add_subcommand(
      "backup", "Copy the journal, consistent to one moment, to a new file; safe while kelbra serve runs.");
  backup->add_option("FILE", *file, "The new file (it must not exist yet)")->required();
  example(backup, "kelbra journal backup journal-2026-12-23.sqlite");
  backup->callback([&ctx, file] {
    // The success line must come after this check, since a copy that failed would otherwise be
    // announced as made.
    done(ctx.journal().backup(*file));
    std::cout << "The journal " << ctx.config().journal << " is copied to " << *file
              << "; to restore it, see docs/journal.md.\n";
  });
}

// One row of the journal as the table shows it, a card written here or a
// job of the key service alike.
struct JournalRow {
  // All fields are ready to print and empty where nothing is known. row_of fills them for both
  // kinds of entry, so the table and the journal's CSV show the same time, room, state and actor.
  std::string time, operation, room, state, actor, begin, end, note;
};

// A UTC stamp of the journal ("...T14:51:05.123Z") on the hotel's clock.
std::string hotel_time(const std::string& utc, const util::TimeZone& zone) {
  // The fraction is cut off and the Z put back before parsing: "2026-12-23T14:51:05.123Z" becomes
  // "2026-12-23T14:51:05Z". A stamp that still cannot be parsed is returned as it stands, so the
  // row shows something instead of failing.
  const auto dot = utc.find('.');
  const auto at = util::parse_utc_iso(dot == std::string::npos ? utc : utc.substr(0, dot) + "Z");
  return at ? zone.iso(*at) : utc;
}

JournalRow row_of(const desk::JobHistoryEntry& e, const util::TimeZone& zone) {
  // Time, operation and state come from the history entry itself. They are set first so that a job
  // whose stored text is not a JSON object still gives a usable row at the early return below.
  JournalRow r{hotel_time(e.at, zone), e.operation, "", e.state, "", "", "", ""};
  if (e.card) {
    const desk::Entry& c = *e.card;
    // A card's entry carries its own time, which replaces the converted stamp of the history
    // entry.
    r.time = c.time;
    r.room = c.room;
    r.actor = c.actor;
    r.begin = c.begin ? c.begin->text() : "";
    r.end = c.end ? c.end->text() : "";
    // "verified" needs both a finished write and a successful check. In the other cases the note
    // is the failure, which is empty when none was recorded.
    r.note = c.status == "done" && c.verified ? "verified" : c.failure;
    return r;
  }
  const Json job = Json::parse(e.job, nullptr, false);
  if (!job.is_object()) return r;
  const Json params = job.value("params", Json::object()), result = job.value("result", Json::object());
  const auto text = [](const Json& j, const char* key) {
    const auto it = j.is_object() ? j.find(key) : j.end();
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The room asked for comes first. Jobs that were not given a room, but learned one while
  // working, still show it from their result.
  r.room = text(params, "room").empty() ? text(result, "room") : text(params, "room");
  r.actor = text(job, "actor");
  const Json values = result.value("card", Json::object()).value("values", Json::object());
  // The card's times are the hotel's wall times, shown to the minute as a card's are.
  r.begin = text(values, "begin").substr(0, 16);
  // Sixteen characters are the date, the T, and hours and minutes: "2026-12-25T12:00:00" becomes
  // "2026-12-25T12:00". An empty text stays empty, since substr accepts a start at its end.
  r.end = text(values, "end").substr(0, 16);
  // Gives "job 42", or "job 42: " and the message if the job holds an error. A job without an id
  // shows 0.
  r.note = "job " + job.value("id", Json(0)).dump();
  if (job.contains("error") && job["error"].is_object()) r.note += ": " + text(job["error"], "message");
  return r;
}

// One entry of the journal as a CSV row, a card written here or a job of
// the key service alike; a cell a spreadsheet would take for a formula is
// written as text (util/csv).
void print_journal_csv_head() {
  std::cout << util::csv_line({"time", "operation", "room", "kind", "state", "failure", "actor", "reference",
                               "workstation", "encoder", "lock", "begin", "end", "serial", "job", "entry", "message"});
}

void print_journal_csv(const desk::JobHistoryEntry& e, const util::TimeZone& zone) {
  // Reusing row_of keeps these cells the same as in the table. The remaining cells are looked up
  // here because JournalRow has no place for them.
  const JournalRow r = row_of(e, zone);
  if (e.card) {
    // A card leaves the "job" cell empty and a job leaves "workstation" and "entry" empty, so both
    // kinds fit the same seventeen headings. Begin and end use iso() here instead of the table's
    // text().
    const desk::Entry& c = *e.card;
    std::cout << util::csv_line({r.time, r.operation, r.room, c.kind, r.state, c.failure, r.actor, c.reference,
                                 c.workstation, c.encoder, c.lock ? c.lock->text() : "", c.begin ? c.begin->iso() : "",
                                 c.end ? c.end->iso() : "", c.serial, "", std::to_string(c.id), c.message});
    return;
  }
  const Json job = Json::parse(e.job, nullptr, false);
  const auto text = [](const Json& j, const char* key) {
    const auto it = j.is_object() ? j.find(key) : j.end();
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // An empty object stands in wherever a level is missing, so the lookups below need no special
  // cases. The names that follow are references into job or to none, and both must live until the
  // row has been written.
  const Json none = Json::object();
  const Json& result = job.is_object() && job.contains("result") ? job["result"] : none;
  const Json& error = job.is_object() && job.contains("error") ? job["error"] : none;
  const Json& card = result.is_object() && result.contains("card") ? result["card"] : none;
  const Json& values = card.is_object() && card.contains("values") ? card["values"] : none;
  // The code goes into the "failure" column if it is an integer. An empty object put in its place
  // fails that test and leaves the cell empty.
  const Json& code = error.is_object() && error.contains("code") ? error["code"] : none;
  std::cout << util::csv_line({r.time, r.operation, r.room, text(card, "kind"), r.state,
                               code.is_number_integer() ? code.dump() : "", r.actor, text(job, "reference"), "",
                               text(job, "encoder"), text(values, "lock"), r.begin, r.end, text(result, "serial"),
                               job.is_object() ? job.value("id", Json(0)).dump() : "", "", text(error, "message")});
}

// The journal's entries as a script reads them: a card written here as its
// entry, a job of the key service as the HTTP journal gives it.
Json json_of(const desk::JobHistoryEntry& e) {
  if (e.card) return desk::json::entry(*e.card);
  // A discarded value would not print as valid JSON, so a job text that cannot be parsed is given
  // as null. The other three members still identify the entry.
  Json job = Json::parse(e.job, nullptr, false);
  return {{"at", e.at}, {"operation", e.operation}, {"state", e.state}, {"job", job.is_discarded() ? Json() : job}};
}

// next is the cursor of the following page, or 0 when there is none to offer. JSON then lacks the
// member "next" and the table lacks its "more:" line. CSV does not come through here;
// journal_command writes it page by page.
void print_journal(const std::string& format, const std::vector<desk::JobHistoryEntry>& rows, std::int64_t next,
                   const std::string& more, Context& ctx) {
  if (format == "json") {
    Json list = Json::array();
    for (const auto& e : rows) list.push_back(json_of(e));
    Json answer = {{"entries", list}};
    if (next > 0) answer["next"] = next;
    return print_json(answer);
  }
  // One format string serves the heading and the rows, which keeps the columns in line. The note
  // comes last because its length is open.
  const char* const kRow = "%-25s  %-13s  %-6s  %-11s  %-12s  %-16s  %-16s  %s\n";
  std::printf(kRow, "time", "operation", "room", "state", "actor", "valid from", "valid until", "note");
  for (const auto& e : rows) {
    const JournalRow r = row_of(e, ctx.clock().zone());
    std::printf(kRow, r.time.c_str(), r.operation.c_str(), r.room.c_str(), r.state.c_str(), r.actor.c_str(),
                r.begin.c_str(), r.end.c_str(), r.note.c_str());
  }
  if (next > 0) std::printf("more: %s\n", more.c_str());
}

void journal_command(CLI::App& app, Context& ctx) {
  auto o = std::make_shared<JournalOptions>();
  CLI::App* journal = app.add_subcommand(
      "journal",
      "Show the journal, newest page first: every card written, read or erased, here or by the key service.");
  journal->group("Desk");
  journal->add_option("--room", o->room, "Only this room");
  journal->add_option("--reference", o->reference, "Only entries of this outside reference, e.g. the reservation");
  journal->add_option("--actor", o->actor, "Only entries made by this user or client");
  journal->add_option("--encoder", o->encoder, "Only the key service's jobs on this encoder");
  journal->add_option("--since", o->since, "From this date or date-time on (YYYY-MM-DD or YYYY-MM-DDThh:mm)");
  journal->add_option("--until", o->until, "Up to this date (the whole day) or date-time");
  journal->add_option("--operation", o->operation, "Only this operation: " + desk::listed(desk::journal_operations()));
  // Two spellings of one option. Messages and the next page's command use --status, the one in
  // kJournalFilters.
  journal->add_option("--status,--state", o->status,
                      "Only entries in this state: " + desk::listed(desk::journal_states()) +
                          "; pending and processing list entries not yet finished");
  journal->add_option("--job", o->job, "Only the entries of this job of the key service");
  journal->add_option("--before", o->before, "The page older than this cursor, as the last page printed it");
  // The pointer is kept because o->page holds "1000" whether or not the user typed it; the
  // option's count tells the two cases apart.
  CLI::Option* page_size = journal->add_option("--limit,--page-size", o->page, "At most this many entries a page");
  page_size->capture_default_str();
  journal->add_option("--after", o->after,
                      "Oldest first, the entries newer than this cursor (0: from the first), as a page read this way "
                      "printed it; or newer than a desk entry's id");
  journal
      ->add_option("--format", o->format,
                   "table, json (--json also gives json) or csv (every entry that matches, oldest first)")
      ->capture_default_str();
  example(journal,
          "kelbra journal --room 0305 --since 2026-12-23\n  kelbra journal --room 0305 --before 8589934597\n  kelbra "
          "journal --since 2026-12-01 --format csv > december.csv");
  journal_copies(*journal, ctx);
  journal->callback([&ctx, o, journal, page_size] {
    if (!journal->get_subcommands().empty()) return;  // export or backup did it
    // --json wins over --format, and the text given with --format is then not looked at.
    const std::string format = ctx.json ? "json" : o->format;
    if (format != "table" && format != "csv" && format != "json")
      throw UsageError("--format \"" + printable(o->format) + "\" refused: it is table, csv or json");
    const std::size_t limit = static_cast<std::size_t>(parse_number("--limit", o->page, 1, 100000));
    const bool page_size_given = page_size->count() > 0;
    // A CSV covers the whole match in its own page size, so a limit or a --before cursor would
    // have no meaning there. If both are given, the message names --limit.
    if (format == "csv" && (page_size_given || !o->before.empty()))
      throw UsageError(std::string(page_size_given ? "--limit" : "--before") +
                       " refused with --format csv: it writes every entry that matches, oldest first; narrow it "
                       "with the filters (--since, --until, --room, ...) or start it with --after");
    desk::JournalQuery q = journal_query_of(*o, ctx.clock().zone());
    // Looking must not leave an empty journal where a mistyped --journal points.
    const bool missing = !std::filesystem::exists(ctx.config().journal);
    // The hint is kept to the table. With JSON a missing journal gives an empty list of entries,
    // and with CSV just the heading, so scripts get output of the usual shape.
    if (missing && format == "table")
      std::cerr << "kelbra: there is no journal at " << ctx.config().journal
                << " yet (no card was written or read with it); kelbra config show says which journal is in use.\n";
    if (format == "csv") {
      // Every match, a page at a time on the cursor: none is held back, however many.
      print_journal_csv_head();
      // The loop moves forward with the "after" cursor, so the direction must be fixed here.
      // Whatever --after gave is the starting point.
      q.oldest_first = true;
      q.limit = 1000;
      while (!missing) {
        const auto page = done(ctx.journal().job_history(q));
        for (const auto& e : page.entries) print_journal_csv(e, ctx.clock().zone());
        // A page that is not full is the last. With 2500 matches the pages hold 1000, 1000 and
        // 500; with exactly 2000 a third, empty page ends the loop. Leaving here also means that
        // back() below is called on a page with entries.
        if (page.entries.size() < q.limit) break;
        q.after = page.entries.back().cursor;
      }
      std::cout.flush();
      return;
    }
    q.limit = limit;
    const auto page = missing ? desk::JobHistoryPage{} : done(ctx.journal().job_history(q));
    // Taken from the page as it was read, before the rows are reversed for printing: the last
    // entry read is the one to continue from. The limit is at least 1, so a page of that size has
    // a last entry. A full page may also be the final one, in which case the page after it is
    // empty.
    const std::int64_t next = page.entries.size() == limit ? page.entries.back().cursor : 0;
    // The newest page, printed as a log reads: its oldest entry first.
    std::vector<desk::JobHistoryEntry> rows = page.entries;
    // Read newest first, the page has to be turned round; a page read with --after already runs
    // from old to new.
    if (!q.oldest_first) std::ranges::reverse(rows);
    print_journal(format, rows, next, next_page_command(ctx, *o, page_size_given, q.oldest_first, next), ctx);
  });
}

void config_command(CLI::App& app, Context& ctx) {
  CLI::App* config = app.add_subcommand("config", "The configuration file and what it sets.");
  config->group("Desk");
  config->require_subcommand(1);
  example(config, "kelbra config show");
  CLI::App* show = config->add_subcommand(
      "show",
      "Print the effective configuration and where each value came from, the key service's sections too; "
      "a value kelbra serve would refuse is refused here (exit 2).");
  example(show, "kelbra config show");
  show->callback([&ctx] { print_configuration(ctx); });
}

}  // namespace

void print_configuration(Context& ctx) {
  {
    const desk::Config& c = ctx.config();
    auto values = desk::show_config(c);
    // The service's values join the desk's before anything is printed, so the JSON, the column
    // width and the section notes below all work on the same complete list.
    std::ranges::move(service_config(c.file), std::back_inserter(values));
    if (ctx.json) return print_json(desk::json::config(c, values));
    std::cout << "Configuration file: " << (c.file.empty() ? "none found, defaults in use" : c.file) << "\n";
    std::size_t width = 0;
    // The 3 is the length of " = ". The width has to be known before the first line is printed,
    // hence two passes over the values.
    for (const auto& v : values) width = std::max(width, v.key.size() + 3 + v.value.size());
    for (const auto& v : values) {
      const std::string line = v.key + " = " + v.value;
      // No line is longer than width, so the subtraction cannot go below zero. With a width of 20,
      // a line of 14 characters gets 8 blanks and the longest gets 2, which lines up the origins.
      std::cout << "  " << line << std::string(width - line.size() + 2, ' ') << "# " << v.origin << "\n";
    }
    // The dot is part of the prefix, so a key such as "mqtt.host" counts as the section while a
    // longer section name that merely starts the same does not.
    for (const auto& [section, what] : {std::pair{"fias", "the PMS interface is off"}, {"mqtt", "MQTT is off"}})
      if (std::ranges::none_of(values, [&](const auto& v) { return v.key.starts_with(std::string(section) + "."); }))
        std::cout << "  (no [" << section << "] section: " << what << ")\n";
  }
}

void print_issued(Context& ctx, const desk::Issued& i) {
  const EncoderKind kind = ctx.kind();
  // With --json this object is all that is printed: the notes and the warning below belong to the
  // text form.
  if (ctx.json) return print_json(desk::json::issued(i, kind));
  // The explanation is decoded from the card image that came back with the result, not put
  // together from the request, so it shows what the card's data says.
  const CardExplanation e = decode(i.image);
  std::cout << sentence_of(i) << " on the " << name_of(kind) << " encoder, "
            << (i.written.verified ? "read back and verified (serial " + hex_text(i.written.serial) + ")"
                                   : std::string("not read back"))
            << "; journal entry " << i.entry << ":\n";
  print_explanation(e);
  // Tells the clerk that an older key still opens the door. If that entry has no end date, the
  // words "its end" take the date's place.
  if (i.still_valid)
    std::cout << "Note: room " << i.room << "'s previous key (journal entry " << i.still_valid->id
              << ") is still valid until " << (i.still_valid->end ? i.still_valid->end->text() : "its end") << ".\n";
  if (i.made_from && i.made_from->status == "unconfirmed")
    std::cout << "Note: made from room " << i.room << "'s key of journal entry " << i.made_from->id
              << ", which is unconfirmed (its card could not be verified); this card opens the same lock.\n";
  // The warning goes to standard error, so it stays visible when the explanation is sent to a
  // file.
  if (i.warning) std::cerr << "kelbra: warning: " << *i.warning << ".\n";
}

void add_desk_commands(CLI::App& app, Context& ctx) {
  // The callbacks registered by these four keep a reference to ctx and run when app is parsed, so
  // ctx must live at least that long.
  key_commands(app, ctx);
  rooms_commands(app, ctx);
  journal_command(app, ctx);
  config_command(app, ctx);
}

}  // namespace kelbra::cli
