// The rules of a backup run's stream, fed a recording of real restic's
// output cut in every way it can arrive, and the bounds of what it holds.
#include "app/run/backup_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/error.h"
#include "test_support.h"

namespace vandrel::app {
namespace {

namespace fs = std::filesystem;

// restic 0.14's output for a backup of a small folder and of a file it
// cannot read, recorded once in a scratch folder with
//   restic init -r repo
//   restic backup -r repo --json -v data /proc/self/mem >restic_backup.jsonl 2>&1
// Both of restic's streams went into the one file, so that besides the
// status, verbose_status and summary messages it holds restic's error
// message for the file and its plain-text warning, which comes after the
// summary. restic ended with status 3.
std::string recording() {
  return test::read_file(fs::path(VANDREL_SOURCE_DIR) / "tests/fixtures/restic_backup.jsonl");
}

constexpr const char* kEnded = "(restic ended)";

// What a stream gave out, as text, in order. The console lines of prints
// that follow one another are joined: where the output was cut decides
// only where one print ends and the next begins.
class Recorder : public BackupStream::Sink {
 public:
  std::vector<std::string> events;

  void print(std::string_view lines) override {
    EXPECT_TRUE(lines.ends_with('\n')) << "a print of part of a line: " << lines;
    if (!events.empty() && events.back().starts_with("console:")) {
      events.back() += lines;
    } else {
      events.push_back("console:" + std::string(lines));
    }
  }
  void record(const BackupStream::Record& r) override {
    using R = BackupStream::Record;
    events.push_back(std::string(r.level == R::Level::info ? "INFO:" : "ERROR:") +
                     (r.log == R::Log::root ? "root:" : "app:") + r.text);
  }
  void report(const Json& summary, int status) override {
    events.push_back("report " + std::to_string(status) + ": " + summary.dump());
  }
};

struct Fed {
  std::vector<std::string> events;  // with kEnded where restic ended
  std::size_t held_bytes = 0;       // when restic ended
  BackupStream::Summary summary;
};

// What one stream gave out for the bytes it was fed so far, before their end.
std::vector<std::string> given_for(std::string_view prefix, bool progress) {
  BackupStream stream("docs", progress);
  Recorder sink;
  stream.feed(prefix, sink);
  return sink.events;
}

// `output` fed in pieces that end at `cuts` (ascending offsets), then its
// end, then restic's end with status 3. After each piece the stream has
// given what the bytes so far give read whole.
Fed feed(std::string_view output, const std::vector<std::size_t>& cuts, bool progress) {
  BackupStream stream("docs", progress);
  Recorder sink;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    stream.feed(output.substr(from, cut - from), sink);
    from = cut;
    EXPECT_EQ(sink.events, given_for(output.substr(0, cut), progress))
        << "after the first " << cut << " bytes";
  }
  stream.feed(output.substr(from), sink);
  stream.finish(sink);
  sink.events.push_back(kEnded);
  Fed fed{{}, stream.held_bytes(), {}};
  stream.restic_ended(3, sink);
  fed.events = std::move(sink.events);
  fed.summary = stream.summary();
  return fed;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < text.size();) {
    auto nl = text.find('\n', from);
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) (c == '\n' ? out += "\r\n" : out += c);
  return out;
}

void expect_same(const Fed& got, const Fed& want, const std::string& how) {
  EXPECT_EQ(got.events, want.events) << how;
  EXPECT_EQ(got.held_bytes, want.held_bytes) << how;
  EXPECT_EQ(got.summary.seen, want.summary.seen) << how;
  EXPECT_EQ(got.summary.snapshot_id, want.summary.snapshot_id) << how;
  EXPECT_EQ(got.summary.data_added, want.summary.data_added) << how;
  EXPECT_EQ(got.summary.files_new, want.summary.files_new) << how;
}

// Read whole, the recording gives every message's console line up to the
// summary, the summary's record, and after restic's end the report and
// then the warning restic wrote after the summary.
TEST(BackupStream, RecordedResticOutputGivesItsLinesSummaryAndReport) {
  const std::string output = recording();
  const auto lines = lines_of(output);
  const std::vector<std::string> types = {
      "status",         "status",         "verbose_status", "verbose_status", "verbose_status",
      "error",          "verbose_status", "verbose_status", "status",         "verbose_status",
      "verbose_status", "verbose_status", "summary"};
  ASSERT_EQ(lines.size(), types.size() + 1);
  const std::string& summary = lines[types.size() - 1];
  const std::string& warning = lines.back();
  ASSERT_EQ(warning, "Warning: at least one source file could not be read");
  // restic writes its messages compactly, members in the order the agent
  // writes them back: each is shown as restic wrote it.
  std::string console;
  for (std::size_t i = 0; i < types.size(); ++i)
    console += "Typ: " + types[i] + " Daten: " + lines[i] + "\n";
  const std::string report = "report 3: " + Json::parse(summary).dump();

  const Fed fed = feed(output, {}, true);
  EXPECT_EQ(fed.events, (std::vector<std::string>{
                            "console:" + console, "INFO:root:Backupprozess beendet: " + summary,
                            kEnded, report, "console:Kein gültiges JSON: " + warning + "\n"}));
  EXPECT_EQ(fed.held_bytes, warning.size() + 1);
  EXPECT_TRUE(fed.summary.seen);
  EXPECT_EQ(fed.summary.snapshot_id, "2b0f0ae5");
  EXPECT_EQ(fed.summary.data_added, 10820u);
  EXPECT_EQ(fed.summary.files_new, 4u);

  // Without progress lines: the summary's record and report alone.
  EXPECT_EQ(
      feed(output, {}, false).events,
      (std::vector<std::string>{"INFO:root:Backupprozess beendet: " + summary, kEnded, report}));
}

// The recording as restic may also write it, with or without progress
// lines.
struct Variant {
  const char* name;
  std::string (*output)();
  bool progress;
};
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

std::string as_recorded() { return recording(); }
std::string without_last_line_end() {
  auto r = recording();
  r.pop_back();
  return r;
}
std::string with_crlf_line_ends() { return with_crlf(recording()); }

class EveryCut : public ::testing::TestWithParam<Variant> {};

// However restic's output is cut into chunks, the stream gives what the
// recording read whole gives, and after each chunk what the bytes so far
// give.
TEST_P(EveryCut, OfTheRecordingGivesTheSame) {
  const std::string out = GetParam().output();
  const bool progress = GetParam().progress;
  const Fed whole = feed(recording(), {}, progress);
  // One cut, at every place.
  for (std::size_t cut = 0; cut <= out.size(); ++cut)
    expect_same(feed(out, {cut}, progress), whole, "cut at " + std::to_string(cut));
  // Many cuts: pieces of one size, and cuts on both sides of every line end
  // (between CR and LF too).
  for (std::size_t size : {1, 2, 3, 7, 64, 1000}) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = size; at < out.size(); at += size) cuts.push_back(at);
    expect_same(feed(out, cuts, progress), whole, "pieces of " + std::to_string(size));
  }
  std::vector<std::size_t> around_ends;
  for (std::size_t at = 0; at < out.size(); ++at) {
    if (out[at] != '\n' && out[at] != '\r') continue;
    if (around_ends.empty() || around_ends.back() < at) around_ends.push_back(at);
    around_ends.push_back(at + 1);
  }
  expect_same(feed(out, around_ends, progress), whole, "cut around every line end");
}

INSTANTIATE_TEST_SUITE_P(
    BackupStream, EveryCut,
    ::testing::Values(Variant{"AsRecorded", as_recorded, true},
                      Variant{"AsRecordedWithoutProgress", as_recorded, false},
                      Variant{"WithoutItsLastLineEnd", without_last_line_end, true},
                      Variant{"WithoutItsLastLineEndOrProgress", without_last_line_end, false},
                      Variant{"WithCrLfLineEnds", with_crlf_line_ends, true},
                      Variant{"WithCrLfLineEndsWithoutProgress", with_crlf_line_ends, false}),
    [](const auto& info) { return std::string(info.param.name); });

// restic goes on writing while the summary's report waits for restic to
// end: what it writes meanwhile is held up to a bound, handled after the
// report (a second summary reported at once, with restic's status), and
// what did not fit is counted.
TEST(BackupStream, LinesAfterTheSummaryWaitForItsReportUpToABound) {
  const std::size_t big = 1024 * 1024;
  const std::string filler(big - 1, 'x');  // one MiB with its line end
  std::string output = "{\"message_type\":\"summary\",\"snapshot_id\":\"s1\",\"data_added\":7}\n";
  const std::size_t start = output.size();
  output += "{\"message_type\":\"summary\",\"snapshot_id\":\"s2\"}\n";
  // Then lines up to the bound exactly.
  while (output.size() - start + big <= BackupStream::kHeldAfterSummary) output += filler + "\n";
  output += std::string(BackupStream::kHeldAfterSummary - (output.size() - start) - 1, 'x') + "\n";
  output += "{\"message_type\":\"status\"}\n";  // no longer fits
  output += filler + "\n";                      // nor does this

  BackupStream stream("docs", false);
  Recorder sink;
  stream.feed(output, sink);
  stream.finish(sink);
  EXPECT_EQ(sink.events,
            (std::vector<std::string>{"INFO:root:Backupprozess beendet: "
                                      "{\"message_type\":\"summary\",\"snapshot_id\":\"s1\","
                                      "\"data_added\":7}"}));
  EXPECT_EQ(stream.held_bytes(), BackupStream::kHeldAfterSummary);
  EXPECT_EQ(stream.dropped_lines(), 2u);
  EXPECT_EQ(stream.dropped_bytes(), 26 + big);
  EXPECT_EQ(stream.summary().snapshot_id, "s1");
  sink.events.clear();
  stream.restic_ended(0, sink);
  EXPECT_EQ(sink.events,
            (std::vector<std::string>{
                R"(report 0: {"message_type":"summary","snapshot_id":"s1","data_added":7})",
                R"(INFO:root:Backupprozess beendet: {"message_type":"summary","snapshot_id":"s2"})",
                R"(report 0: {"message_type":"summary","snapshot_id":"s2"})",
                "INFO:app:Repo docs: 2 Zeilen (" + std::to_string(26 + big) +
                    " Bytes), die restic nach der Zusammenfassung schrieb, wurden übergangen."}));
  // The last summary's members, where it has them.
  EXPECT_EQ(stream.summary().snapshot_id, "s2");
  EXPECT_EQ(stream.summary().data_added, 7u);
}

// A line that is JSON but no object ends the stream with an error, once the
// lines before it were given: while restic runs, and among the lines held
// after a summary, after its report.
TEST(BackupStream, JsonThatIsNoObjectEndsTheStreamAfterTheLinesBeforeIt) {
  const std::string status = "{\"message_type\":\"status\"}\n";
  const std::string shown = "Typ: status Daten: {\"message_type\":\"status\"}\n";
  {
    BackupStream stream("docs", true);
    Recorder sink;
    try {
      stream.feed(status + "[1,2]\n" + status, sink);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::restic_output);
      EXPECT_STREQ(e.what(), "restic wrote a JSON value that is not an object for docs: [1,2]");
    }
    EXPECT_EQ(sink.events, std::vector<std::string>{"console:" + shown});
  }
  {
    BackupStream stream("docs", true);
    Recorder sink;
    stream.feed("{\"message_type\":\"summary\"}\n" + status + "42\n" + status, sink);
    sink.events.clear();
    EXPECT_THROW(stream.restic_ended(1, sink), Error);
    EXPECT_EQ(sink.events, (std::vector<std::string>{R"(report 1: {"message_type":"summary"})",
                                                     "console:" + shown}));
  }
}

// A line cut at the splitter's bound is not handled but recorded with its
// size, at once, after the console lines before it; after a summary too.
TEST(BackupStream, OverlongLineIsRecordedAtOnce) {
  const std::size_t size = process::LineSplitter::kMaxLine + 10;
  const std::string record = "ERROR:app:Repo docs: restic schrieb eine Zeile von " +
                             std::to_string(size) +
                             " Bytes; Zeilen über 4194304 Bytes werden abgeschnitten und "
                             "übergangen.";
  const std::string status = "{\"message_type\":\"status\"}\n";
  for (bool after_summary : {false, true}) {
    SCOPED_TRACE(after_summary ? "after a summary" : "before a summary");
    BackupStream stream("docs", true);
    Recorder sink;
    if (after_summary) stream.feed("{\"message_type\":\"summary\"}\n", sink);
    sink.events.clear();
    stream.feed(status + std::string(size, '{') + "\n" + status, sink);
    std::vector<std::string> want = {record};
    if (!after_summary) {
      want.insert(want.begin(), "console:Typ: status Daten: {\"message_type\":\"status\"}\n");
      want.push_back(want.front());
    }
    EXPECT_EQ(sink.events, want);
    EXPECT_EQ(stream.held_bytes(), after_summary ? 2 * status.size() : 0u);
  }
}

}  // namespace
}  // namespace vandrel::app
