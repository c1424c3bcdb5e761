// The report file handler and the record text form: quoting round trip, header handling,
// appending, record walks that keep multi-line records whole and stop at the first error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reports/ReportFileHandler.h"
#include "reports/ReportRecord.h"
#include "support/ActionLogFixture.h"

namespace {

namespace fs = std::filesystem;
using I2::ReportFileHandler;
using I2::ReportRecord;

// A small record of the three value kinds records hold.
class SampleRecord : public ReportRecord {
public:
    // The members stand in column order, which Render and Parse below both rely on.
    std::string name;
    uint64_t size = 0;
    int64_t delta = 0;
    bool isStub = false;

    // Numbers become decimal text and JoinFields quotes where needed: the name a,b with 1, 2 and
    // false gives "a,b",1,2,false. The separator comes from the record, so a reader must be set to
    // the same one.
    std::string Render() const override {
        return JoinFields({name, std::to_string(size), std::to_string(delta), FormatBool(isStub)}, GetColumnSeparator());
    }
    // Converts from left to right and returns the first error. Columns before the bad one have
    // already been stored by then, so the record is to be used only after success.
    KeskError Parse(const std::string& line) override {
        std::vector<std::string> f;
        // Asking for exactly four columns comes first, as it is what makes f[0] to f[3] valid
        // below.
        KeskError err = SplitColumns(line, 4, f);
        if (err.IsError()) return err;
        name = f[0];
        if ((err = ParseUInt64(f[1], size)).IsError()) return err;
        if ((err = ParseInt64(f[2], delta)).IsError()) return err;
        return ParseBool(f[3], isStub);
    }
};

// Binary mode keeps line ends as they are on disk, so comparisons are byte for byte. A file that
// cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ReportFileTest : public ::testing::Test {
protected:
    // Only the name is set here; the file does not exist until a test creates it. Each test gets
    // its own fixture object, and with it its own scratch member.
    void SetUp() override {
        dir = m_scratch.path();
        path = (dir / "Report.csv").string();
    }

    IdxTest::ScratchDirectory m_scratch{"report-file"};
    fs::path dir;
    std::string path;
};

TEST(ReportRecordTest, FieldsRoundTripThroughQuoting) {
    struct Case {
        const char* what;
        std::string name;
        char separator;
        const char* expectedFirstField;  // how the name is written
    };
    // A field is quoted when it holds the record's separator, a quote, a line feed or a carriage
    // return, and inner quotes are doubled. A name of two quotes becomes six: four for the doubled
    // pair and two around them. A comma stays bare when the separator is a tab.
    const Case cases[] = {
        {"plain", "file.txt", ',', "file.txt"},
        {"empty", "", ',', ""},
        {"separator", "a,b", ',', "\"a,b\""},
        {"quote", "say \"hi\"", ',', "\"say \"\"hi\"\"\""},
        {"line feed", "two\nlines", ',', "\"two\nlines\""},
        {"carriage return", "cr\rhere", ',', "\"cr\rhere\""},
        {"only quotes", "\"\"", ',', "\"\"\"\"\"\""},
        {"other separator keeps commas bare", "a,b;c", ';', "\"a,b;c\""},
        {"comma with tab separator", "a,b", '\t', "a,b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SampleRecord in;
        in.SetColumnSeparator(c.separator);
        in.name = c.name;
        // The ends of both integer ranges go through the text form, so a conversion by way of a
        // narrower or wrongly signed type would show.
        in.size = UINT64_MAX;
        in.delta = INT64_MIN;
        in.isStub = true;
        std::string line = in.Render();
        // rfind with position 0 can match only at the start of the line. The separator is part of
        // the match, so the field must also end where expected; for the empty name the line has to
        // begin with the separator.
        EXPECT_EQ(0u, line.rfind(std::string(c.expectedFirstField) + c.separator, 0)) << line;

        SampleRecord out;
        // The line does not say which separator it was written with, so the reading record must be
        // told.
        out.SetColumnSeparator(c.separator);
        ASSERT_TRUE(out.Parse(line).IsSuccess()) << line;
        EXPECT_EQ(c.name, out.name);
        EXPECT_EQ(UINT64_MAX, out.size);
        EXPECT_EQ(INT64_MIN, out.delta);
        EXPECT_TRUE(out.isStub);
    }
}

TEST(ReportRecordTest, MalformedLinesAreRefusedWith22) {
    // The first five lines fail while being split and the rest in a conversion, yet both routes
    // must report 22. The number 18446744073709551616 is one more than UINT64_MAX and has to be
    // refused, not wrapped to 0.
    const char* lines[] = {
        "\"open,1,2,true",           // quote never closed
        "\"a\"x,1,2,true",           // text after the closing quote
        "a\"b,1,2,true",             // quote inside a bare field
        "a,1,2",                     // a column short
        "a,1,2,true,extra",          // a column too many
        "a,-1,2,true",               // negative where unsigned
        "a,18446744073709551616,2,true",  // beyond 64 bits
        "a,1,2,yes",                 // not a boolean
        "a,,2,true",                 // empty number
    };
    for (const char* line : lines) {
        // No separator is set, so these lines rely on the comma being the default.
        SampleRecord r;
        KeskError err = r.Parse(line);
        EXPECT_TRUE(err.IsError()) << line;
        EXPECT_EQ(22, err.GetErrNo()) << line;
    }
}

// Two separators make three fields, even with nothing after the last one. Without this a row whose
// last column is empty would come out a column short.
TEST(ReportRecordTest, TrailingSeparatorMeansATrailingEmptyField) {
    std::vector<std::string> fields;
    ASSERT_TRUE(ReportRecord::SplitFields("a,\"b\",", ',', fields).IsSuccess());
    EXPECT_EQ((std::vector<std::string>{"a", "b", ""}), fields);
}

TEST_F(ReportFileTest, HeaderIsWrittenOnceAndRowsAppend) {
    const std::vector<std::string> columns{"Name", "Size", "Delta", "Stub"};
    {
        ReportFileHandler h;
        // Append mode creates the missing file, and a new, empty file has no header yet.
        ASSERT_TRUE(h.Open(path, std::ios::out | std::ios::app).IsSuccess());
        EXPECT_FALSE(h.HasHeader());
        EXPECT_FALSE(h.CheckHeader(columns, ','));
        // The first line put into an empty file becomes its header, with no reopening needed.
        ASSERT_TRUE(h.PutLine("Name,Size,Delta,Stub").IsSuccess());
        EXPECT_TRUE(h.HasHeader());
        EXPECT_TRUE(h.CheckHeader(columns, ','));
        EXPECT_FALSE(h.CheckHeader({"Name", "Size"}, ','));
        // The header is split by the separator given here, so with a semicolon it is one long name
        // and not four.
        EXPECT_FALSE(h.CheckHeader(columns, ';'));
        ASSERT_TRUE(h.PutLine("a,1,0,false").IsSuccess());
    }  // closed by the destructor
    ReportFileHandler h;
    ASSERT_TRUE(h.Open(path, std::ios::out | std::ios::app).IsSuccess());
    // A new handler finds the header already in the file, which is how a writer knows not to put a
    // second one before its rows.
    EXPECT_TRUE(h.HasHeader());
    ASSERT_TRUE(h.PutLine("b,2,0,true").IsSuccess());
    ASSERT_TRUE(h.Close().IsSuccess());
    EXPECT_FALSE(h.IsOpen());
    // Closing a handler that is already closed is a success, not an error.
    EXPECT_TRUE(h.Close().IsSuccess());
    EXPECT_EQ("Name,Size,Delta,Stub\na,1,0,false\nb,2,0,true\n", ReadAll(path));

    // The same handler is opened again, and truncating must also make it forget the header it
    // knew.
    ASSERT_TRUE(h.Open(path, std::ios::out | std::ios::trunc).IsSuccess());
    EXPECT_FALSE(h.HasHeader());
    EXPECT_EQ("", ReadAll(path));
}

TEST_F(ReportFileTest, ForEachLineYieldsWholeRecordsAndSkipsTheHeader) {
    SampleRecord multi;
    // The name spans three physical lines and holds a comma and quotes, so a reader that split at
    // each line feed would cut the record apart.
    multi.name = "first line\nsecond, \"quoted\"\nthird";
    multi.size = 7;
    {
        ReportFileHandler h;
        ASSERT_TRUE(h.Open(path, std::ios::out | std::ios::trunc).IsSuccess());
        ASSERT_TRUE(h.PutLine("Name,Size,Delta,Stub").IsSuccess());
        ASSERT_TRUE(h.PutLine("a,1,0,false").IsSuccess());
        ASSERT_TRUE(h.PutLine(multi.Render()).IsSuccess());
        ASSERT_TRUE(h.PutLine("").IsSuccess());  // blank lines carry no record
        // A row ending in CR LF must parse as well as one ending in LF alone.
        ASSERT_TRUE(h.PutLine("c,3,-3,true\r").IsSuccess());
    }
    ReportFileHandler h;
    ASSERT_TRUE(h.Open(path, std::ios::in).IsSuccess());
    std::vector<SampleRecord> seen;
    // Returning the parse error ends the walk and fails the assertion, so a refused line cannot go
    // unnoticed. Of the five lines written, the header and the blank one must not arrive, which
    // leaves three.
    ASSERT_TRUE(h.ForEachLine([&](const std::string& line) {
                     SampleRecord r;
                     KeskError err = r.Parse(line);
                     if (err.IsSuccess()) seen.push_back(r);
                     return err;
                 }).IsSuccess());
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("a", seen[0].name);
    EXPECT_EQ(multi.name, seen[1].name);
    EXPECT_EQ(7u, seen[1].size);
    EXPECT_EQ("c", seen[2].name);
    EXPECT_EQ(-3, seen[2].delta);
}

TEST_F(ReportFileTest, ForEachLineStopsAtTheFirstCallbackError) {
    {
        ReportFileHandler h;
        ASSERT_TRUE(h.Open(path, std::ios::out | std::ios::trunc).IsSuccess());
        // The "H" takes the header's place, so the callback first sees "1".
        for (const char* line : {"H", "1", "2", "3"}) ASSERT_TRUE(h.PutLine(line).IsSuccess());
    }
    ReportFileHandler h;
    ASSERT_TRUE(h.Open(path, std::ios::in).IsSuccess());
    std::vector<std::string> seen;
    KeskError err = h.ForEachLine([&](const std::string& line) {
        seen.push_back(line);
        // The line is recorded before the error is returned, so "2" is in the list and "3" must
        // not be. The walk hands the callback's own error number back to the caller.
        if (line == "2") return FXErrorUtil::ErrorErrNo(IDX_HERE, 61, "stop here");
        return KeskError();
    });
    EXPECT_EQ(61, err.GetErrNo());
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), seen);
}

TEST_F(ReportFileTest, CallbackMayWriteToTheFileBeingRead) {
    ReportFileHandler writer;
    // The writer stays open for the whole walk, so one file has a reading and a writing handler at
    // the same time.
    ASSERT_TRUE(writer.Open(path, std::ios::out | std::ios::trunc).IsSuccess());
    ASSERT_TRUE(writer.PutLine("H").IsSuccess());
    ASSERT_TRUE(writer.PutLine("1").IsSuccess());
    ReportFileHandler reader;
    ASSERT_TRUE(reader.Open(path, std::ios::in).IsSuccess());
    // The callback appends at most three rows and then just succeeds, which bounds the walk even
    // if it reaches the rows being added.
    int calls = 0;
    ASSERT_TRUE(reader.ForEachLine([&](const std::string&) {
                         // A lock held across the callback would deadlock here.
                         return ++calls <= 3 ? writer.PutLine("copy") : KeskError();
                     }).IsSuccess());
    // Only the row written beforehand is certain to be seen. Whether the appended ones are depends
    // on how far the reader had read ahead, so no exact count is asked for.
    EXPECT_GE(calls, 1);
}

TEST_F(ReportFileTest, OpenFailuresAndWritesWithoutOutputAreErrors) {
    ReportFileHandler h;
    KeskError err = h.Open((dir / "missing.csv").string(), std::ios::in);
    EXPECT_TRUE(err.IsError());
    // 2 is ENOENT: the system's reason is passed on, and the handler stays closed.
    EXPECT_EQ(2, err.GetErrNo());
    EXPECT_FALSE(h.IsOpen());
    // Opening for output creates a file but not the directories above it.
    EXPECT_TRUE(h.Open((dir / "no" / "such" / "dir.csv").string(), std::ios::out | std::ios::trunc).IsError());

    EXPECT_TRUE(h.PutLine("x").IsError());  // nothing open
    { std::ofstream(path) << "H\n"; }
    ASSERT_TRUE(h.Open(path, std::ios::in).IsSuccess());
    // A file open only for reading refuses the line with 22 and its content stays as it was.
    EXPECT_EQ(22, h.PutLine("x").GetErrNo());
    EXPECT_EQ("H\n", ReadAll(path));
}

TEST_F(ReportFileTest, MoveReplacesTheTarget) {
    std::string tmp = path + ".tmp";
    { std::ofstream(path) << "old\n"; }
    { std::ofstream(tmp) << "new\n"; }
    // The target already exists and is replaced, not refused; afterwards the source name is gone.
    ASSERT_TRUE(ReportFileHandler::Move(tmp, path).IsSuccess());
    EXPECT_EQ("new\n", ReadAll(path));
    EXPECT_FALSE(fs::exists(tmp));
    // The source no longer exists, so this move must fail, and it must do so without touching the
    // target.
    EXPECT_TRUE(ReportFileHandler::Move(tmp, path).IsError());
    EXPECT_EQ("new\n", ReadAll(path));
}

}  // namespace
