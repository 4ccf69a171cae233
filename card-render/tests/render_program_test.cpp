/*
 * Runs the built renderer as a child process and judges it from outside: by its exit code, its two
 * output streams, the files it leaves and the pixels of its PNG. Small builders write card files
 * into a temporary directory, and runRenderer starts the program and collects the result. One
 * table-driven test covers the exit codes; the fixture's tests decode the picture and measure ink
 * in the boxes where text belongs. Those boxes are worked out here again from the renderer's
 * layout numbers, so a change of layout has to be made in both places.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <functional>
#include <vector>

namespace {

struct ProgramRun {
    // Stays -1 for a run that did not start, did not finish in time or crashed, which no exit code
    // of the renderer equals.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// A machine with no display, no font configuration and every diagnostic switch on: the program
// must still draw and print nothing.
QProcessEnvironment bareEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
        env.remove(QString::fromLatin1(name));
    }
    env.insert("HOME", "/nonexistent");
    // The xcb platform needs a display, and the display variables were removed above, so a run can
    // succeed only because the program replaces this value with the offscreen platform before it
    // creates its application.
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("FONTCONFIG_FILE", "/nonexistent/fonts.conf");
    env.insert("FONTCONFIG_PATH", "/nonexistent");
    env.insert("FC_DEBUG", "1");
    env.insert("QT_DEBUG_PLUGINS", "1");
    env.insert("QT_LOGGING_RULES", "*.debug=true");
    return env;
}

// childSetup runs in the child between fork and exec, so it can set limits and signal handling
// that the renderer inherits while the test process keeps its own. It should make only calls that
// are allowed at that point.
ProgramRun runRenderer(const QStringList& args,
                       const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                       std::function<void()> childSetup = {}) {
    QProcess process;
    process.setProcessEnvironment(env);
    if (childSetup) process.setChildProcessModifier(childSetup);
    process.start(QStringLiteral(ORV_EMAIL_RENDER), args);
    ProgramRun run;
    // False when the program could not be started as well as after ten seconds. The second wait
    // reaps the killed child before the process object is destroyed.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // After a crash exitCode() has no meaning, so the exit status is looked at first.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Title and severity are JSON values rather than strings, so a test can pass one of the wrong
// type, such as the number 42.
QJsonObject card(const QJsonArray& lines,
                 const QJsonValue& title = "Harborlamp · Sample notification",
                 const QJsonValue& severity = "Warning") {
    return {{"lines", lines}, {"severity", severity}, {"title", title}};
}

// The sample delivery's card, as the e-mail side writes it.
QJsonObject sampleCard() {
    return card({"Printer: Sample office printer", "Model: Sample laser printer",
                 "Address: 192.0.2.10", "Serial: SAMPLE-001", "Observed: 2024-05-01T08:30:00Z UTC",
                 "Sample event: Black toner is low (15% remaining)",
                 "Counter Total: 12345 impressions", "Black toner: 15%"});
}

QJsonArray repeatedLines(int count, const QString& text) {
    QJsonArray lines;
    for (int i = 0; i < count; ++i) lines.append(text);
    return lines;
}

// The file is flushed and closed when it goes out of scope, so its content is on disk before the
// renderer is started.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

class RenderProgram : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }

    // Renders a card and decodes the PNG; an empty image when anything went wrong.
    QImage render(const QJsonObject& object) {
        const QString input = path("input.json");
        const QString output = path("card.png");
        // A test may render more than once into the same directory; without this a picture from an
        // earlier run could be taken for the new one.
        QFile::remove(output);
        if (!writeFile(input, compact(object))) return {};
        const ProgramRun run = runRenderer({input, output});
        // Non-fatal checks, because the fatal ones can be used only in functions that return
        // nothing. A run that wrote no picture still ends in a null image, which the callers' size
        // or null checks catch.
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.out.isEmpty() && run.err.isEmpty())
            << run.out.constData() << run.err.constData();
        return QImage(output);
    }

    QTemporaryDir dir;
};

// ---- pixel helpers ----

constexpr QRgb kWhite = 0xffffff;
// These colours carry no alpha bits, while pixel() gives 0xff in the top byte for an opaque image.
// Exact comparisons therefore mask with 0xffffff first; distance() reads only the three colour
// channels.
constexpr QRgb kBackground = 0xeef3fa;
constexpr QRgb kAccent = 0x2862bd;

// The largest difference in one channel. The severity colour 0x975318 differs from white by 104,
// 172 and 231, so its distance is 231.
int distance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

// The page background is only 17 away from white and does not count as ink, nor do the faintest
// edges of smoothed glyphs. The accent bar does count, so regions to be checked for blankness must
// start below it.
bool isInk(QRgb pixel) { return distance(pixel, kWhite) > 48; }

// The bounding box of ink inside a region of the white card; null when the region is blank.
QRect inkBounds(const QImage& image, const QRect& region) {
    QRect bounds;
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            // Uniting a null rectangle with another gives the other one, so the first inked pixel
            // starts the bounds.
            if (isInk(image.pixel(x, y))) bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

// The pixel farthest from white: the text colour where strokes are fully covered.
QRgb strongestInk(const QImage& image, const QRect& region) {
    // A blank region gives back white, which is far from each text colour and so fails the colour
    // checks.
    QRgb best = kWhite;
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            if (distance(image.pixel(x, y), kWhite) > distance(best, kWhite)) {
                best = image.pixel(x, y);
            }
        }
    }
    return best;
}

// Widths of the separate runs of inked columns, left to right.
std::vector<int> inkColumnRuns(const QImage& image, const QRect& region) {
    std::vector<int> runs;
    int current = 0;
    // Goes one column past the region. That column reads no pixels and counts as blank, which
    // closes a run touching the right edge. Columns that are blank, inked, inked, blank, inked
    // give the widths 2 and 1.
    for (int x = region.left(); x <= region.right() + 1; ++x) {
        bool inked = false;
        for (int y = region.top(); x <= region.right() && y <= region.bottom() && !inked; ++y) {
            inked = isInk(image.pixel(x, y));
        }
        if (inked) {
            ++current;
        } else if (current > 0) {
            runs.push_back(current);
            current = 0;
        }
    }
    return runs;
}

QRect lineBox(int height, int count, int i) {
    const int step = (height - 220) / count;
    return {52, 154 + i * step, 896, step - 6};
}

// ---- exit codes ----

struct ExitCase {
    const char* name;
    // Prepares the directory and returns the arguments.
    std::function<QStringList(const QTemporaryDir&)> setup;
    // A plain number rather than a RenderExit name, so a changed enum value makes the cases fail.
    int expected;
};

// The order is that of the command line, input and then output. The output file is only named
// here, not created.
QStringList withCard(const QTemporaryDir& dir, const QByteArray& bytes) {
    const QString input = dir.filePath("input.json");
    EXPECT_TRUE(writeFile(input, bytes));
    return {input, dir.filePath("card.png")};
}

QStringList withCard(const QTemporaryDir& dir, const QJsonObject& object) {
    return withCard(dir, compact(object));
}

// A valid card padded with white space to exactly the given size.
QByteArray paddedCard(qsizetype size) {
    QByteArray bytes = compact(sampleCard());
    // JSON allows white space after the value, so the padded card stays valid and size alone
    // decides between 131,072 and 131,073 bytes. The size asked for must not be below the card's
    // own length.
    bytes.append(QByteArray(size - bytes.size(), ' '));
    return bytes;
}

// Each case runs twice, in the inherited environment and in the bare one, each time in a fresh
// directory. Both runs must give the same code, print nothing and leave no file beyond a
// successful card.png.
TEST(RenderProgramExit, EachCaseGivesItsCodeAndPrintsNothing) {
    const QString astral = QString::fromUtf8("\xf0\x9f\x96\xa8");  // two UTF-16 code units
    const std::vector<ExitCase> cases = {
        {"no arguments", [](const QTemporaryDir&) { return QStringList{}; }, 2},
        {"one argument",
         [](const QTemporaryDir& d) { return QStringList{withCard(d, sampleCard()).first()}; }, 2},
        {"three arguments",
         [](const QTemporaryDir& d) { return withCard(d, sampleCard()) << d.filePath("x"); }, 2},
        {"missing input",
         [](const QTemporaryDir& d) {
             return QStringList{d.filePath("absent.json"), d.filePath("card.png")};
         },
         3},
        {"input of 131,073 bytes",
         [](const QTemporaryDir& d) { return withCard(d, paddedCard(131073)); }, 3},
        {"input of exactly 131,072 bytes",
         [](const QTemporaryDir& d) { return withCard(d, paddedCard(131072)); }, 0},
        {"symbolic link to a valid card",
         [](const QTemporaryDir& d) {
             QStringList args = withCard(d, sampleCard());
             const QString link = d.filePath("link.json");
             // The target is a card that would render, so code 3 can come only from refusing the
             // link itself.
             EXPECT_TRUE(QFile::link(args[0], link));
             args[0] = link;
             return args;
         },
         3},
        {"a FIFO in place of the card",
         [](const QTemporaryDir& d) {
             const QString fifo = d.filePath("fifo.json");
             // Nobody writes to this FIFO, so a blocking open would wait until runRenderer gave up
             // with -1. The non-blocking open returns at once and the check for a regular file
             // then gives 3.
             EXPECT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
             return QStringList{fifo, d.filePath("card.png")};
         },
         3},
        {"a JSON array", [](const QTemporaryDir& d) { return withCard(d, QByteArray("[{}]")); }, 4},
        {"text that is not JSON",
         [](const QTemporaryDir& d) { return withCard(d, QByteArray("lines: none")); }, 4},
        {"empty lines", [](const QTemporaryDir& d) { return withCard(d, card(QJsonArray{})); }, 5},
        {"lines missing",
         [](const QTemporaryDir& d) {
             // This is a JSON object, so reading succeeds and it is the card check in the drawing
             // step that refuses it: 5 and not 4.
             return withCard(d, QJsonObject{{"title", "t"}});
         },
         5},
        {"65 lines",
         [](const QTemporaryDir& d) { return withCard(d, card(repeatedLines(65, "x"))); }, 5},
        {"a number among the lines",
         [](const QTemporaryDir& d) {
             // Unlike a title of the wrong type, which is drawn empty, one such line refuses the
             // whole card.
             return withCard(d, card({"a", 7, "b"}));
         },
         5},
        {"a line of 513 characters",
         [](const QTemporaryDir& d) { return withCard(d, card({QString(513, 'x')})); }, 5},
        {"a line of 257 characters outside the basic plane (514 code units)",
         [astral](const QTemporaryDir& d) { return withCard(d, card({astral.repeated(257)})); }, 5},
        {"a line of 512 two-byte characters",
         [](const QTemporaryDir& d) { return withCard(d, card({QString(512, QChar(0xe9))})); }, 0},
        {"a severity of 513 characters",
         [](const QTemporaryDir& d) {
             return withCard(d, card({"a"}, "title", QString(513, 's')));
         },
         5},
        {"symbolic link at the output",
         [](const QTemporaryDir& d) {
             QStringList args = withCard(d, sampleCard());
             // The link points to a file that does not exist. The renderer examines the link
             // itself, so it does not mistake the path for a free one, and the listing afterwards
             // shows that elsewhere.png was not created through it.
             EXPECT_TRUE(QFile::link(d.filePath("elsewhere.png"), args[1]));
             return args;
         },
         6},
        {"symbolic link at the output to a file",
         [](const QTemporaryDir& d) {
             QStringList args = withCard(d, sampleCard());
             // The content is compared after the run, since a file written through the link would
             // keep its name and not show in the listing.
             EXPECT_TRUE(writeFile(d.filePath("kept.png"), "old"));
             EXPECT_TRUE(QFile::link(d.filePath("kept.png"), args[1]));
             return args;
         },
         6},
        {"a FIFO at the output",
         [](const QTemporaryDir& d) {
             QStringList args = withCard(d, sampleCard());
             EXPECT_EQ(::mkfifo(QFile::encodeName(args[1]).constData(), 0600), 0);
             return args;
         },
         6},
        {"output in a missing directory",
         [](const QTemporaryDir& d) {
             QStringList args = withCard(d, sampleCard());
             // Nothing exists at this path, so the check for links and devices lets it through and
             // the failure has to come from the save itself.
             args[1] = d.filePath("missing/card.png");
             return args;
         },
         6},
    };

    for (const ExitCase& c : cases) {
        for (const bool bare : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (bare ? " (bare machine)" : ""));
            QTemporaryDir dir;
            ASSERT_TRUE(dir.isValid());
            const QStringList args = c.setup(dir);
            // Taken after the setup and before the run. QDir::System is needed to list FIFOs and
            // dangling links, QDir::Hidden to notice temporary files whose names start with a dot.
            const QStringList before = QDir(dir.path())
                                           .entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                      QDir::System | QDir::Hidden);
            const ProgramRun run = runRenderer(
                args, bare ? bareEnvironment() : QProcessEnvironment::systemEnvironment());
            EXPECT_EQ(run.exitCode, c.expected);
            EXPECT_EQ(run.out, QByteArray());
            EXPECT_EQ(run.err, QByteArray());

            QStringList after = QDir(dir.path())
                                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                               QDir::System | QDir::Hidden);
            if (c.expected == 0) {
                // The picture is the one permitted addition; with it taken out, both lists must be
                // equal. The check is fatal because the next ones need the file.
                ASSERT_TRUE(after.removeOne("card.png"));
                struct stat info {};
                ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("card.png")).constData(), &info),
                          0);
                // The mask drops the file type and keeps the permission and special bits, so
                // exactly 0600 is required.
                EXPECT_EQ(info.st_mode & 07777, 0600u);
                EXPECT_FALSE(QImage(dir.filePath("card.png")).isNull());
            }
            EXPECT_EQ(after, before) << "the run left files behind";
            if (after.contains("kept.png")) {
                QFile kept(dir.filePath("kept.png"));
                ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
                EXPECT_EQ(kept.readAll(), QByteArray("old"));
            }
        }
    }
}

// An existing target keeps its content when writing fails, and is replaced owner-only when it
// succeeds even though it was readable by others before.
TEST_F(RenderProgram, ReplacesTargetOnlyOnCommitAndOwnerOnly) {
    const QString input = path("input.json");
    const QString output = path("card.png");
    ASSERT_TRUE(writeFile(input, compact(sampleCard())));
    ASSERT_TRUE(writeFile(output, "old"));
    // Opened to others on purpose: the 0600 found after the successful run then cannot have been
    // carried over from the old file.
    ASSERT_EQ(::chmod(QFile::encodeName(output).constData(), 0644), 0);

    // A file size limit below the PNG's size makes the write fail part-way.
    const ProgramRun failed =
        runRenderer({input, output}, QProcessEnvironment::systemEnvironment(), [] {
            ::signal(SIGXFSZ, SIG_IGN);
            // With SIGXFSZ ignored, a write beyond 4096 bytes returns an error instead of killing
            // the program, which can then end with its own code. Both the ignored signal and the
            // limit survive exec.
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
    EXPECT_EQ(failed.exitCode, 6);
    EXPECT_TRUE(failed.out.isEmpty() && failed.err.isEmpty());
    QFile kept(output);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("old"));
    kept.close();
    // Exactly the two known names: the failed save must not leave a partly written temporary file
    // beside the target.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"card.png", "input.json"}));

    EXPECT_EQ(runRenderer({input, output}).exitCode, 0);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(output).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(QImage(output).size(), QSize(1000, 754));
}

// ---- drawing ----

TEST_F(RenderProgram, SampleCardFollowsTheGeometry) {
    const QImage image = render(sampleCard());
    ASSERT_EQ(image.size(), QSize(1000, 754));  // 210 + 68 * 8
    EXPECT_FALSE(image.hasAlphaChannel());
    const int h = image.height();

    EXPECT_EQ(image.pixel(5, 5) & 0xffffff, kBackground);
    EXPECT_EQ(image.pixel(995, h - 5) & 0xffffff, kBackground);
    // The card's rounded corners leave the background showing; the bar is square over the top.
    EXPECT_EQ(image.pixel(21, h - 21) & 0xffffff, kBackground);
    EXPECT_EQ(image.pixel(978, h - 21) & 0xffffff, kBackground);
    EXPECT_EQ(image.pixel(20, 20) & 0xffffff, kAccent);
    EXPECT_EQ(image.pixel(979, 27) & 0xffffff, kAccent);
    // The bar is 8 px high and starts at row 20, so row 27 is its last and row 28 the first white
    // one.
    EXPECT_EQ(image.pixel(500, 28) & 0xffffff, kWhite);
    // The card is 960 px wide from column 20, so 979 is its last column; in the same way its last
    // row is h - 21. The pixels on either side of each edge must have the pure colours.
    EXPECT_EQ(image.pixel(19, 200) & 0xffffff, kBackground);
    EXPECT_EQ(image.pixel(20, 200) & 0xffffff, kWhite);
    EXPECT_EQ(image.pixel(979, 200) & 0xffffff, kWhite);
    EXPECT_EQ(image.pixel(980, 200) & 0xffffff, kBackground);
    EXPECT_EQ(image.pixel(500, h - 21) & 0xffffff, kWhite);
    EXPECT_EQ(image.pixel(500, h - 20) & 0xffffff, kBackground);

    // Nothing is drawn in the card's margins.
    EXPECT_TRUE(inkBounds(image, QRect(21, 29, 30, h - 50)).isNull());
    // Columns 949 to 978 lie between the end of the text boxes at 947 and the card's edge. The
    // region starts at row 29, below the bar, which would count as ink.
    EXPECT_TRUE(inkBounds(image, QRect(949, 29, 30, h - 50)).isNull());

    struct Text {
        const char* name;
        QRect box;
        QRgb colour;
    };
    const std::vector<Text> texts = {
        {"title", {52, 48, 896, 48}, 0x173457},
        {"severity", {52, 98, 896, 38}, 0x975318},
        {"footer", {52, h - 58, 896, 22}, 0x61768d},
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(t.name);
        EXPECT_FALSE(inkBounds(image, t.box).isNull());
        // Thin strokes are blended with white and may not reach the full colour, hence the
        // tolerance of 24.
        EXPECT_LE(distance(strongestInk(image, t.box), t.colour), 24)
            << std::hex << strongestInk(image, t.box);
    }
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(testing::Message() << "line " << i);
        const QRect box = lineBox(h, 8, i);
        const QRect ink = inkBounds(image, box);
        ASSERT_FALSE(ink.isNull());
        EXPECT_LE(distance(strongestInk(image, box), 0x25394e), 24);
        // Ink is centred only roughly, since capitals, descenders and digits fill a row
        // differently; 4 px allows for that.
        EXPECT_NEAR(ink.center().y(), box.center().y(), 4) << "vertically centred";
        // The text box starts at column 52; the 2 px more leave room for the blank space a glyph
        // has on its left.
        EXPECT_LE(ink.left(), 54);
    }
    // The rows between the text boxes stay blank.
    EXPECT_TRUE(inkBounds(image, QRect(21, 136, 958, 18)).isNull());
    EXPECT_TRUE(inkBounds(image, QRect(21, lineBox(h, 8, 7).bottom() + 1, 958, 12)).isNull());
}

TEST_F(RenderProgram, HeightAndLineFontFollowTheLineCount) {
    struct Case {
        int lines;
        int height;
        bool largeFont;  // 19 px when the line box is at least 45 px, else 16 px
    };
    // The values sit on both sides of each change. Six lines compute to 618 and are raised to 640,
    // 7 give 686; 32 give 2386, and 33 would give 2454 but are held at 2400. At that height 48
    // lines have boxes of 45 px and 49 lines boxes of 44 px, where the font changes.
    const std::vector<Case> cases = {
        {1, 640, true},   {6, 640, true},   {7, 686, true},    {32, 2386, true},  {33, 2400, true},
        {40, 2400, true}, {48, 2400, true}, {49, 2400, false}, {64, 2400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lines << " lines");
        const QImage image = render(card(repeatedLines(c.lines, "HHHHHHHHHH")));
        ASSERT_EQ(image.size(), QSize(1000, c.height));
        // The last line is checked as well because an error in the step adds up with each line.
        // With a single line both indexes are 0.
        for (const int i : {0, c.lines - 1}) {
            const QRect box = lineBox(c.height, c.lines, i);
            const QRect ink = inkBounds(image, box);
            ASSERT_FALSE(ink.isNull()) << "line " << i;
            EXPECT_NEAR(ink.center().y(), box.center().y(), 4) << "line " << i;
            // Ten capital H span about 136 px at 19 px and about 118 px at 16 px.
            if (c.largeFont) {
                // 127 is halfway between the two expected widths.
                EXPECT_GT(ink.width(), 127) << "line " << i;
            } else {
                EXPECT_LT(ink.width(), 127) << "line " << i;
            }
        }
        EXPECT_FALSE(inkBounds(image, QRect(52, c.height - 58, 896, 22)).isNull()) << "footer";
    }
}

TEST_F(RenderProgram, LongLinesWrapInTallBoxesAndAreElidedInShortOnes) {
    QString words;
    while (words.size() < 512 - 9) words += QStringLiteral("toner ");
    // The loop ends at 84 words of 6 characters, 504 in all, so the text is long but within the
    // 512 that the renderer accepts.
    words = words.left(512);

    // One line: L = 420, so the text wraps over several rows of its box without eliding.
    const QImage tall = render(card({words}));
    const QRect tallInk = inkBounds(tall, lineBox(640, 1, 0));
    ASSERT_FALSE(tallInk.isNull());
    // 88 px of ink is far more than one row of 19 px text can give, so the text must have wrapped.
    EXPECT_GE(tallInk.height(), 4 * 22);
    EXPECT_GE(tallInk.right(), 900);

    // 64 lines: L = 34, one row fits, so each line is cut to 866 px and ends in an ellipsis.
    const QImage shortBoxes = render(card(repeatedLines(64, words)));
    for (const int i : {0, 63}) {
        SCOPED_TRACE(testing::Message() << "line " << i);
        const QRect box = lineBox(2400, 64, i);
        const QRect ink = inkBounds(shortBoxes, box);
        ASSERT_FALSE(ink.isNull());
        EXPECT_LE(ink.right(), 52 + 866);
        // The lower bound shows that the text was cut close to the permitted width and not much
        // earlier.
        EXPECT_GE(ink.right(), 52 + 866 - 40);
        EXPECT_LE(ink.height(), 20) << "a single row";
        const std::vector<int> runs = inkColumnRuns(shortBoxes, box);
        // Fatal, because the next check steps back three elements from the end.
        ASSERT_GE(runs.size(), 3u);
        EXPECT_TRUE(std::all_of(runs.end() - 3, runs.end(), [](int w) { return w <= 4; }))
            << "three dots at the end";
    }
}

// Title, severity and lines far too long for their boxes are cut off at the box edges.
TEST_F(RenderProgram, TextIsClippedToItsBox) {
    QString words;
    while (words.size() < 500) words += QStringLiteral("Attention ");
    // The title has no spaces and is drawn as a single row, so it can only run into the right
    // edge; severity and lines wrap and overflow downwards.
    const QImage image = render(card(repeatedLines(7, words), QString(512, 'W'), words));
    ASSERT_EQ(image.size(), QSize(1000, 686));
    EXPECT_GE(inkBounds(image, QRect(52, 48, 896, 48)).right(), 940) << "title reaches the edge";
    EXPECT_TRUE(inkBounds(image, QRect(949, 28, 30, 637)).isNull()) << "right margin";
    // Severity wraps to a second row that its 38 px box cuts off.
    const QRect severity = inkBounds(image, QRect(52, 98, 896, 38));
    // The box covers rows 98 to 135. Ink in the very last row shows that the text was cut there
    // and did not simply end earlier.
    EXPECT_EQ(severity.bottom(), 135);
    EXPECT_TRUE(inkBounds(image, QRect(21, 136, 958, 18)).isNull());
    // Each line box is 60 px high and shows only the rows that fit inside it.
    for (int i = 0; i < 7; ++i) {
        const QRect box = lineBox(686, 7, i);
        // The step is 66 px and the box 60, so these 6 rows are the gap below the box, where a row
        // drawn too far would show.
        EXPECT_TRUE(inkBounds(image, QRect(21, box.bottom() + 1, 958, 6)).isNull()) << "line " << i;
    }
}

TEST_F(RenderProgram, DrawsMiddleDotAndEllipsisGlyphs) {
    const QImage image = render(card({QString(QChar(0x2026)), QString(QChar(0x00b7))}));
    ASSERT_FALSE(image.isNull());
    const int h = image.height();

    const QRect ellipsis = lineBox(h, 2, 0);
    const std::vector<int> dots = inkColumnRuns(image, ellipsis);
    // Three separate runs mean three dots; a placeholder box for a missing glyph would not give
    // this pattern.
    EXPECT_EQ(dots.size(), 3u);
    EXPECT_TRUE(std::all_of(dots.begin(), dots.end(), [](int w) { return w <= 4; }));
    EXPECT_LE(inkBounds(image, ellipsis).height(), 4);

    const QRect middle = lineBox(h, 2, 1);
    const std::vector<int> dot = inkColumnRuns(image, middle);
    ASSERT_EQ(dot.size(), 1u);
    EXPECT_LE(dot[0], 4);
    // Both boxes are alike, so the offsets compare: the middle dot sits above the baseline on
    // which the ellipsis rests.
    const QRect dotInk = inkBounds(image, middle);
    EXPECT_LE(dotInk.height(), 4);
    // Offsets from the top of each box are compared: the middle dot has to end above the row where
    // the ellipsis begins.
    EXPECT_LT(dotInk.bottom() - middle.top(), inkBounds(image, ellipsis).top() - ellipsis.top());
}

TEST_F(RenderProgram, TitleThatIsNoTextIsDrawnEmpty) {
    const QImage image = render(card({"Printer: Sample office printer"}, 42));
    ASSERT_EQ(image.size(), QSize(1000, 640));
    // The title box is blank while the severity below is still drawn, so a title of the wrong type
    // costs only its own text and not the card.
    EXPECT_TRUE(inkBounds(image, QRect(52, 48, 896, 48)).isNull());
    EXPECT_FALSE(inkBounds(image, QRect(52, 98, 896, 38)).isNull());
}

}  // namespace
