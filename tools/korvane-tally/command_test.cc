/*
 * Drives the command in process by calling Run with string streams, and checks the exit status,
 * the output and the messages. Most tests write a small answer into a temporary directory, run the
 * command on it through RunArgs and compare the text exactly, so they also fix the order of the
 * JSON keys. Sending is tried against FakeGateway, which returns fixed bytes, for answers that are
 * not Tally's, and against the simulator for real envelopes.
 */
#include "command.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/file_util.h"
#include "saved_answer.h"
#include "tally-sim/simulator.h"
#include "tally/requests.h"
#include "tally/values.h"
#include "testing/loopback.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::tally_cli {
namespace {

struct Output {
  int status;
  std::string out, err;
};

// Uses the default RunOptions, under which `err` is no terminal. No status line is drawn, so a
// successful run can be expected to leave `err` empty.
Output RunArgs(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = Run(args, out, err);
  return {status, out.str(), err.str()};
}

// UTF-16LE with a byte-order mark, as Tally's own export writes files.
std::string Utf16(std::string_view ascii_or_latin1) {
  // Widening each byte with a zero gives correct UTF-16 only for characters up to 0xFF: 'A'
  // becomes 41 00, and the Latin-1 byte e9 becomes e9 00, which is U+00E9.
  std::string out = "\xff\xfe";
  for (char c : ascii_or_latin1) {
    out += c;
    out += '\0';
  }
  return out;
}

// A program on Tally's port that is not Tally: it reads each request and
// answers it with fixed bytes, then closes the connection.
class FakeGateway {
 public:
  // The port is left at zero, so the system picks a free one and tests running side by side do not
  // collide.
  explicit FakeGateway(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: getsockname can tell the chosen port only after bind. It also overwrites
    // `addr`, from which the port is then read.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // The fatal gtest assertions return from the function they stand in, which a constructor
      // does not allow, so a failed setup ends the program.
      abort();
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when fd_ and port_ are set. The thread uses the socket and the reply without a
    // lock, which holds because neither changes while it runs.
    thread_ = std::thread([this] {
      // Serves one connection after another with the same reply, so a client that tries again gets
      // the same answer. A failed accept ends the loop and the thread.
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        std::string request = testing::ReadUntil(c, "\r\n\r\n");
        const size_t head = request.find("\r\n\r\n") + 4;
        const size_t at = request.find("Content-Length: ");
        // The header counts only if it lies before the blank line; a missing one gives npos, which
        // fails the same test, and the length is taken as 0. The 16 skips "Content-Length: "
        // itself.
        const size_t length =
            at < head ? std::strtoul(request.c_str() + at + 16, nullptr, 10)
                      : 0;
        char buf[4096];
        // The whole body is read before the reply is sent. Closing a socket with unread data can
        // reset the connection, and the client might then lose the reply. Starting `n` at 1 lets
        // the first round run; 0 or an error ends the wait.
        for (ssize_t n = 1; n > 0 && request.size() < head + length;) {
          n = ::recv(c, buf, sizeof buf, 0);
          if (n > 0) request.append(buf, static_cast<size_t>(n));
        }
        testing::SendAll(c, reply_);
        ::close(c);
      }
    });
  }
  // The order is shutdown, join, close. Closing first could let the descriptor's number be reused
  // while the thread still calls accept on it.
  ~FakeGateway() {
    ::shutdown(fd_, SHUT_RDWR);  // Ends the accept.
    thread_.join();
    ::close(fd_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  const std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(KorvaneTallyCommandTest, SendSaysWhatIsWrongWithAnAnswer) {
  testing::TempDir dir;
  const auto envelope = dir.path() / "request.xml";
  ASSERT_OK(WriteFileAtomic(envelope, "<ENVELOPE></ENVELOPE>"));
  // Each line is short, about 70 bytes, and only their sum passes 400 KiB. A limit on single
  // headers would not catch this, so it is tried apart from the one header of 200 KiB.
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; many_headers.size() < 400 * 1024; ++i) {
    many_headers +=
        "X-Line-" + std::to_string(i) + ": " + std::string(60, 'a') + "\r\n";
  }
  struct Case {
    std::string name, reply, want;
  };
  const Case cases[] = {
      {"an XML answer without HTTP", "<ENVELOPE><A>1</A></ENVELOPE>",
       "the answer is not HTTP, so the program on that port is not Tally's "
       "gateway: Post \"http://127.0.0.1:"},
      {"an unknown protocol", "SSH-2.0-OpenSSH_9.2\r\n",
       "the answer is not HTTP"},
      {"one huge header",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n",
       "korvane-tally: Tally's answer is too large: Post \"http://"},
      {"headers that add up to too much", many_headers + "\r\n",
       "korvane-tally: Tally's answer is too large: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gateway for each case, on its own port, is stopped at the end of the round.
    FakeGateway gateway(c.reply);
    const Output o = RunArgs({"send", "--host", "127.0.0.1", "--port",
                              gateway.port(), envelope.string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.want), std::string::npos) << o.err;
    // The failures must not be taken for a gateway that is down or an address that is mistyped,
    // since either message would send the user looking in the wrong place.
    EXPECT_EQ(o.err.find("could not reach"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("invalid URL"), std::string::npos) << o.err;
  }
}

TEST(KorvaneTallyCommandTest, ParseAndKeysRefuseAnswersWithNothingOrCutShort) {
  testing::TempDir dir;
  struct Case {
    std::string name, bytes, want;  // want empty: read as a whole answer
  };
  // The cases run from no bytes at all to a whole answer. Both cuts matter: the one between
  // elements leaves only complete vouchers, so nothing but the missing closing tag gives it away.
  const Case cases[] = {
      {"empty", "", "the file is empty"},
      {"UTF-8 byte-order mark", "\xef\xbb\xbf",
       "the file holds a byte-order mark and no answer"},
      {"UTF-16 byte-order mark", "\xff\xfe",
       "the file holds a byte-order mark and no answer"},
      {"white space", " \r\n\t", "the file holds no answer"},
      {"not XML", "Unknown Request, cannot be processed",
       "the file holds no XML"},
      {"cut inside an element",
       "<ENVELOPE><VOUCHER><DATE>20240401</DATE><ALTERID>1</ALTERID>"
       "</VOUCHER><VOUCHER><DATE>2024",
       "the answer is cut off before its closing </ENVELOPE>"},
      {"cut between elements",
       "<ENVELOPE><VOUCHER><DATE>20240401</DATE></VOUCHER>\r\n",
       "the answer is cut off before its closing </ENVELOPE>"},
      {"UTF-16 cut short", Utf16("<ENVELOPE><LEDGER NAME=\"Cash\">"),
       "the answer is cut off before its closing </ENVELOPE>"},
      {"declaration, comment and line end",
       "\xef\xbb\xbf<?xml version=\"1.0\"?>\r\n<!-- saved -->"
       "<ENVELOPE></ENVELOPE>\r\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / "answer.xml").string();
    ASSERT_OK(WriteFileAtomic(path, c.bytes));
    // Covers both ways of reading: parse loads the file and checks it, while keys checks it as it
    // streams. The same bytes have to give the same message on either way.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"parse", "ledgers", path},
          {"parse", "pnl", path},
          {"keys", path}}) {
      SCOPED_TRACE(args[1]);
      const Output o = RunArgs(args);
      if (c.want.empty()) {
        EXPECT_EQ(o.status, 0) << o.err;
        continue;
      }
      EXPECT_EQ(o.status, 1);
      // Compared whole, so the path appears once and nothing is printed around the message.
      EXPECT_EQ(o.err, "korvane-tally: " + path + ": " + c.want + "\n");
      EXPECT_EQ(o.out, "");
    }
  }
  // A refusal reads as one, not as no records: in parse through the
  // readers' own check, in keys through the pass's.
  const std::string refused = (dir.path() / "refused.xml").string();
  // The answer is well formed and complete, so the checks above let it through. Only its LINEERROR
  // says that it holds no data.
  ASSERT_OK(WriteFileAtomic(refused,
                            "<ENVELOPE><BODY><DATA><LINEERROR>Could "
                            "not find Company 'Acme'</LINEERROR>"
                            "</DATA></BODY></ENVELOPE>"));
  // These are the two streaming commands, neither of which goes through ReadAnswer.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"parse", "vouchers", refused},
        {"keys", refused}}) {
    SCOPED_TRACE(args[0]);
    const Output o = RunArgs(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("tally refused the request: Could not find Company "
                         "'Acme'"),
              std::string::npos)
        << o.err;
  }
}

TEST(KorvaneTallyCommandTest, ParsePrintsOneJsonObjectPerRecord) {
  testing::TempDir dir;
  const auto path = dir.path() / "ledgers.xml";
  // Also tries a bare "&" inside an attribute, which strict XML forbids, and a Latin-1 letter
  // carried in UTF-16.
  ASSERT_OK(WriteFileAtomic(
      path, Utf16("<ENVELOPE><LEDGER NAME=\"Caf\xe9 & Co\">"
                  "<PARENT>Sundry Debtors</PARENT><CLOSINGBALANCE>"
                  "1,000.50 Cr</CLOSINGBALANCE></LEDGER>"
                  "<LEDGER NAME=\"Cash\"><GUID>g2</GUID></LEDGER>"
                  "</ENVELOPE>")));
  const Output o = RunArgs({"parse", "ledgers", path.string()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(
      o.out,
      "{\"guid\":\"kvc:ledger:caf\xc3\xa9 \\u0026 co\",\"name\":\"Caf\xc3\xa9 "
      "\\u0026 Co\",\"parent\":\"Sundry Debtors\",\"closingBalance\":"
      "-1000.5}\n"
      "{\"guid\":\"g2\",\"name\":\"Cash\"}\n");
}

TEST(KorvaneTallyCommandTest, KeysPlansBatchesFromASavedAnswer) {
  testing::TempDir dir;
  const auto path = dir.path() / "keys.xml";
  std::string xml = "<ENVELOPE>";
  int64_t id = 1;
  // The 3rd is left out on purpose, so that the plan meets a gap as well as two neighbouring days.
  // The AlterIDs run on from 1 to 9 across the days.
  for (const char* day : {"20240401", "20240402", "20240404"}) {
    for (int i = 0; i < 3; ++i) {
      xml += std::string("<VOUCHER><DATE>") + day + "</DATE><ALTERID>" +
             std::to_string(id++) + "</ALTERID></VOUCHER>";
    }
  }
  ASSERT_TRUE(WriteFileAtomic(path, Utf16(xml + "</ENVELOPE>")));
  Output r = RunArgs({"keys", path.string(), "--chunk", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"vouchers\":9,\"keys\":9,\"chunkSize\":5,\"batches\":3}\n"
            "{\"from\":\"2024-04-01\",\"to\":\"2024-04-01\",\"lo\":0,"
            "\"hi\":0,\"count\":3}\n"
            "{\"from\":\"2024-04-02\",\"to\":\"2024-04-02\",\"lo\":0,"
            "\"hi\":0,\"count\":3}\n"
            "{\"from\":\"2024-04-04\",\"to\":\"2024-04-04\",\"lo\":0,"
            "\"hi\":0,\"count\":3}\n");
  // A missing argument or a bad number is wrong usage and gives 2. The last line below has correct
  // usage but a file that does not exist, and gives 1.
  EXPECT_EQ(RunArgs({"keys"}).status, 2);
  EXPECT_EQ(RunArgs({"keys", path.string(), "--chunk", "x"}).status, 2);
  EXPECT_EQ(RunArgs({"keys", path.string(), "--chunk", "-1"}).status, 2);
  // The connector's Go-style spelling works too.
  EXPECT_EQ(RunArgs({"keys", path.string(), "-chunk", "5"}).out, r.out);
  EXPECT_EQ(RunArgs({"keys", (dir.path() / "none.xml").string()}).status, 1);
}

// A file of several pieces, cut inside a tag and inside a date, plans as
// the same answer read whole (UTF-16 still is); on a terminal the pass
// shows its progress on standard error.
TEST(KorvaneTallyCommandTest, KeysReadsALargeFileInPieces) {
  // The date moves on by a day after 1500 vouchers: i = 1499 is still 1 April and i = 1500 is the
  // 2nd. One voucher is far shorter than the 200 bytes kept free below.
  auto voucher = [](int i) {
    return fmt::format(
        "<VOUCHER><DATE>202404{:02}</DATE><ALTERID>{}</ALTERID></VOUCHER>\r\n",
        1 + i / 1500, i + 1);
  };
  std::string xml = "<ENVELOPE>\r\n";
  int vouchers = 0;
  // Where the next piece starts: 3 bytes into ALTERID's name, then 3
  // bytes before a date's end.
  const std::pair<std::string_view, int> cuts[] = {{"ALTERID>", 3},
                                                   {"</DATE>", -3}};
  // Each round fills the text up to just before a piece boundary and then places one voucher so
  // that the boundary falls inside it.
  for (const auto& [mark, shift] : cuts) {
    // The next multiple of the piece size above the present length.
    const size_t boundary =
        (xml.size() / kAnswerChunkBytes + 1) * kAnswerChunkBytes;
    while (xml.size() + 200 < boundary) xml += voucher(vouchers++);
    const std::string v = voucher(vouchers++);
    // The spaces push the voucher so that the boundary lies `shift` bytes from the mark.
    // "ALTERID>" first occurs 31 bytes into a voucher, so with a shift of 3 the cut comes after 34
    // bytes, behind "<ALT". The 200 bytes kept free make sure that the number of spaces is
    // positive.
    xml.append(boundary - xml.size() - v.find(mark) - shift, ' ');
    xml += v;
  }
  while (xml.size() < 5 * kAnswerChunkBytes / 2) xml += voucher(vouchers++);
  xml += "</ENVELOPE>\r\n";
  testing::TempDir dir;
  const auto utf8 = dir.path() / "keys.xml";
  const auto utf16 = dir.path() / "keys-utf16.xml";
  ASSERT_OK(WriteFileAtomic(utf8, xml));
  ASSERT_OK(WriteFileAtomic(utf16, Utf16(xml)));

  // The expected output comes from the UTF-16 copy, so the two ways of reading are compared with
  // each other and not with a plan written out here.
  const Output whole = RunArgs({"keys", utf16.string(), "--chunk", "1000"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  // Guards against both runs being wrong alike: each voucher generated has to be counted and to
  // have given a key.
  EXPECT_TRUE(whole.out.starts_with(
      fmt::format("{{\"vouchers\":{0},\"keys\":{0},", vouchers)))
      << whole.out.substr(0, 100);
  const Output pieces = RunArgs({"keys", utf8.string(), "--chunk", "1000"});
  EXPECT_EQ(pieces.status, 0) << pieces.err;
  EXPECT_EQ(pieces.out, whole.out);
  EXPECT_EQ(pieces.err, "");

  std::ostringstream out, err;
  const int status = tally_cli::Run(
      {"keys", utf8.string(), "--chunk", "1000"}, out, err,
      {.err_is_terminal = true,
       .now = [t = std::chrono::steady_clock::time_point()]() mutable {
         // A clock that moves 100 ms each time it is asked, so that redraws fall due without the
         // test having to wait and without depending on the speed of the machine.
         return t += std::chrono::milliseconds(100);
       }});
  EXPECT_EQ(status, 0);
  // The status line must not change what is printed on `out`.
  EXPECT_EQ(out.str(), whole.out);
  // Both sizes are the full length, since the closing line is drawn after the last byte was read.
  const std::string last = fmt::format(
      "\rkeys: {} vouchers, {:.1f} of {:.1f} MB, ",
      tools::GroupThousands(vouchers), xml.size() / 1e6, xml.size() / 1e6);
  // Each drawing starts with a carriage return, so the last one begins the closing line. If it
  // stood at position 0, the line would have been drawn only once and no progress shown on the
  // way.
  const size_t at = err.str().rfind('\r');
  EXPECT_GT(at, 0u) << "one line drawn before the last";
  EXPECT_EQ(err.str().substr(at, last.size()), last) << err.str();
  EXPECT_TRUE(err.str().ends_with(" MB/s\n")) << err.str();
}

TEST(KorvaneTallyCommandTest, VouchersAndErrors) {
  testing::TempDir dir;
  const auto path = dir.path() / "v.xml";
  ASSERT_OK(
      WriteFileAtomic(path,
                      "<ENVELOPE><VOUCHER VCHTYPE=\"Sales\"><GUID>v1</GUID>"
                      "<DATE>20240401</DATE><ALTERID>5</ALTERID>"
                      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME>"
                      "<AMOUNT>-10</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>"
                      "</ENVELOPE>"));
  const Output v = RunArgs({"parse", "vouchers", path.string()});
  EXPECT_EQ(v.status, 0) << v.err;
  // The entry of -10 is a debit and prints as DR with a positive amount. The voucher's own amount
  // is 10 although the answer gives it none. The empty inventory list is still there.
  EXPECT_EQ(v.out,
            "{\"guid\":\"v1\",\"voucherTypeName\":\"Sales\",\"date\":"
            "\"2024-04-01\",\"amount\":10,\"alterId\":5,\"ledgerEntries\":[{"
            "\"ledgerName\":\"Cash\",\"direction\":\"DR\",\"amount\":10}],"
            "\"inventoryEntries\":[]}\n");

  // "bills" is close to two real kinds but is none of them, so it has to be refused as usage and
  // not taken for either.
  EXPECT_EQ(RunArgs({"parse", "bills", path.string()}).status, 2);
  EXPECT_EQ(RunArgs({"parse", "vouchers"}).status, 2);
  EXPECT_EQ(RunArgs({}).status, 2);
  EXPECT_EQ(RunArgs({"send", "--port", "x", "f"}).status, 2);
  // Typed as -port but reported as --port, because the spelling is rewritten before parsing.
  EXPECT_EQ(RunArgs({"send", "-port", "70000", "f"}).err,
            "korvane-tally: --port: value 70000 not in range 1 to 65535\n"
            "Run korvane-tally --help for the options.\n");
  EXPECT_EQ(RunArgs({"frob", path.string()}).err,
            "korvane-tally: unknown command frob\n"
            "Run korvane-tally --help for the commands.\n");
  const Output missing =
      RunArgs({"parse", "ledgers", (dir.path() / "none.xml").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos)
      << missing.err;
  const Output help = RunArgs({"--help"});
  EXPECT_EQ(help.status, 0);
  // The line end and the two spaces tie each match to the list of commands, so the same word in
  // running text does not count.
  for (const char* command : {"\n  send ", "\n  parse ", "\n  keys "}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << help.out;
  }
  const Output parse_help = RunArgs({"parse", "--help"});
  EXPECT_EQ(parse_help.status, 0);
  EXPECT_NE(parse_help.out.find("Usage: korvane-tally parse [options] KIND "
                                "FILE\n"),
            std::string::npos)
      << parse_help.out;
}

TEST(KorvaneTallyCommandTest, ParsesBillsProfitAndLossAndLicence) {
  testing::TempDir dir;
  struct Case {
    std::string kind, answer, want;
  };
  // In the first case the due date is a month after 31 January 2024. That would be 31 February,
  // and as that month had 29 days it runs on by two, to 2 March. In the second, the positive
  // balance makes the bill a payable. The third drops "Less: " from the name and gives the side in
  // a field of its own.
  const Case cases[] = {
      {"bills-report",
       "<ENVELOPE><BILLFIXED><BILLDATE>31-Jan-24</BILLDATE><BILLREF>I-1"
       "</BILLREF><BILLPARTY>Caf\xe9</BILLPARTY><BILLCREDITPERIOD>1 Month"
       "</BILLCREDITPERIOD></BILLFIXED><BILLCL>-500.00</BILLCL></ENVELOPE>",
       "{\"ledgerName\":\"Caf\xc3\xa9\",\"billRef\":\"I-1\",\"billDate\":"
       "\"2024-01-31\",\"dueDate\":\"2024-03-02\",\"amount\":500,"
       "\"pending\":500}\n"},
      {"bills-collection",
       "<ENVELOPE><BILL NAME=\"P-9\"><PARENT>Beta</PARENT><CLOSINGBALANCE>"
       "800.00</CLOSINGBALANCE></BILL></ENVELOPE>",
       "{\"billType\":\"PAYABLE\",\"ledgerName\":\"Beta\",\"billRef\":"
       "\"P-9\",\"amount\":800,\"pending\":800}\n"},
      {"pnl",
       "<ENVELOPE><DSPACCNAME><DSPDISPNAME>Less: Closing Stock</DSPDISPNAME>"
       "</DSPACCNAME><PLAMT><PLSUBAMT>-25000.00</PLSUBAMT></PLAMT></ENVELOPE>",
       "{\"name\":\"Closing Stock\",\"amount\":25000,\"side\":\"debit\"}\n"},
      {"license", "<ENVELOPE><RESULT>736492018</RESULT></ENVELOPE>",
       "{\"tag\":\"RESULT\",\"value\":\"73*****18\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto path = dir.path() / (c.kind + ".xml");
    ASSERT_OK(WriteFileAtomic(path, c.answer));
    const Output o = RunArgs({"parse", c.kind, path.string()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.want);
  }
  const auto refused = dir.path() / "refused.xml";
  ASSERT_OK(WriteFileAtomic(refused,
                            "<ENVELOPE><LINEERROR>No such "
                            "function</LINEERROR></ENVELOPE>"));
  // A refusal must fail the command; read as an answer without values, it would print nothing and
  // return 0.
  const Output o = RunArgs({"parse", "license", refused.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "korvane-tally: tally refused the licence request: No such "
            "function\n");
}

// The kinds `request --help` lists.
std::set<std::string> ListedRequestKinds() {
  // Read from the printed help and not from the table, so that the help text itself is under test.
  const std::string help = RunArgs({"request", "--help"}).out;
  // The 11 is the length of the searched text with its line end, so `from` is where the first name
  // starts.
  const size_t from = help.find("is one of:\n") + 11;
  std::string list = help.substr(from, help.find(".\n", from) - from);
  std::set<std::string> kinds;
  for (size_t at = 0; at < list.size();) {
    // The last name has no comma after it. The search then gives npos, and the minimum turns that
    // into the end of the list.
    const size_t end = std::min(list.find(',', at), list.size());
    std::string word = list.substr(at, end - at);
    // The list is wrapped, so a name can follow a space or a line end; both are stripped.
    std::erase_if(word, [](char c) { return c == ' ' || c == '\n'; });
    kinds.insert(word);
    at = end + 1;
  }
  return kinds;
}

// Every kind prints what the connector's request builder makes, with a
// line end, and the simulated gateway answers it when it is sent.
TEST(KorvaneTallyCommandTest, RequestPrintsTheConnectorsEnvelopes) {
  using namespace korvane::tally;
  tally_sim::SimulatorOptions o;
  o.data.days = 5;
  tally_sim::Simulator sim(o);
  ASSERT_OK(sim.Start());
  testing::TempDir dir;
  const std::string c = sim.data().Companies()[0].name;  // Holds "&".
  const Time from = TimeFromDate(o.data.first_day);
  // The range includes both ends, so five days end four days after the first.
  const Time to = TimeFromDate(
      Date(std::chrono::sys_days(o.data.first_day) + std::chrono::days(4)));
  // The same two days as `from` and `to`, in the form the options take. They have to agree with
  // the simulator's first day, or the envelopes would differ.
  const std::string f = "2024-04-01", t = "2024-04-05";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Where a bound is not given, 0 is expected in its place; ledgers without bounds must even equal
  // the plain request for all masters.
  const Case cases[] = {
      {{"companies"}, CompaniesRequest()},
      {{"ledgers", "--company", c}, MastersRequest(kLedgerMasters, c)},
      {{"ledgers", "--company", c, "--since", "3", "--upto", "9"},
       MastersInRangeRequest(kLedgerMasters, c, 3, 9)},
      {{"ledger-alter-ids", "--company", c},
       MasterAlterIDsRequest(kLedgerMasters, c)},
      {{"groups", "--company", c}, MastersRequest(kGroupMasters, c)},
      {{"stock-items", "--company", c, "--upto", "40"},
       MastersInRangeRequest(kStockItemMasters, c, 0, 40)},
      {{"stock-item-alter-ids", "--company", c},
       MasterAlterIDsRequest(kStockItemMasters, c)},
      {{"voucher-types", "--company", c},
       MastersRequest(kVoucherTypeMasters, c)},
      {{"cost-centres", "--company", c}, MastersRequest(kCostCentreMasters, c)},
      {{"vouchers", "--company", c, "--from", f, "--to", t},
       VouchersRequest(c, from, to, 0, 0)},
      {{"vouchers", "--company", c, "--from", f, "--to", t, "--since", "12"},
       VouchersRequest(c, from, to, 12, 0)},
      {{"voucher-keys", "--company", c, "--from", f, "--to", t},
       VoucherKeysRequest(c, from, to)},
      {{"receivables-by-name", "--company", c, "--to", t},
       billsReportByName(kBillsReceivableReport, c, BillsFrom(), to)},
      {{"payables-by-name", "--company", c, "--to", t},
       billsReportByName(kBillsPayableReport, c, BillsFrom(), to)},
      {{"bills-collection", "--company", c}, BillsCollectionRequest(c)},
      {{"receivables-by-id", "--company", c, "--to", t},
       billsReport(kBillsReceivableReport, c, BillsFrom(), to)},
      {{"payables-by-id", "--company", c, "--to", t},
       billsReport(kBillsPayableReport, c, BillsFrom(), to)},
      {{"pnl-by-name", "--company", c, "--from", f, "--to", t},
       billsReportByName(kProfitAndLossReport, c, from, to)},
      {{"pnl-by-id", "--company", c, "--from", f, "--to", t},
       billsReport(kProfitAndLossReport, c, from, to)},
      {{"license-serial"}, LicenseFunctionRequest(kLicenseSerialNumber)},
      {{"license-serial-computed"},
       LicenseComputedRequest(kLicenseSerialNumber)},
      {{"license-account"}, LicenseFunctionRequest(kLicenseAccountID)},
  };
  std::set<std::string> tested;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0]);
    tested.insert(k.args[0]);
    std::vector<std::string> args = {"request"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    const Output got = RunArgs(args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    // Stops the test at a wrong envelope, as posting it below would only add noise.
    ASSERT_EQ(got.out, k.want + "\n");

    const auto file = dir.path() / (k.args[0] + ".xml");
    // The file is written from the command's own output, final line end included, so the test
    // follows the path a user takes from request to send.
    ASSERT_OK(WriteFileAtomic(file, got.out));
    const Output sent =
        RunArgs({"send", "--port", std::to_string(sim.port()), file.string()});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_NE(sent.out.find("<ENVELOPE>"), std::string::npos);
    // The simulator can answer with HTTP success and still refuse the request inside the envelope,
    // so status 0 alone would not prove that it understood it.
    EXPECT_EQ(sent.out.find("LINEERROR"), std::string::npos) << sent.out;
    EXPECT_EQ(sent.out.find("ERRORMSG"), std::string::npos) << sent.out;
  }
  // Compared as sets and in both directions: a kind added to the help without a case here fails
  // the test, and so does a case whose kind the help does not list.
  EXPECT_EQ(tested, ListedRequestKinds());
  sim.Stop();
}

TEST(KorvaneTallyCommandTest, RequestRefusesWrongUsageAndPrintsNothing) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"request", "ledger"}, "KIND: ledger not in {companies,"},
      {{"request", "vouchers", "--company", "A", "--from", "2024-4-1", "--to",
        "2024-04-30"},
       "--from: \"2024-4-1\" is not YYYY-MM-DD"},
      {{"request", "vouchers", "--company", "A", "--from", "2024-02-30", "--to",
        "2024-04-30"},
       "is not YYYY-MM-DD"},
      {{"request", "vouchers", "--company", "A", "--to", "2024-04-30"},
       "request vouchers needs --from"},
      {{"request", "groups"}, "request groups needs --company"},
      {{"request", "vouchers", "--company", "A", "--from", "2024-04-30", "--to",
        "2024-04-01"},
       "request vouchers has --to before --from"},
      {{"request", "groups", "--company", "A", "--since", "5"},
       "request groups takes no --since"},
      {{"request", "companies", "--company", "A"},
       "request companies takes no --company"},
      {{"request", "ledgers", "--company", "A", "--since", "-1"}, "--since"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.says);
    const Output got = RunArgs(c.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_NE(got.err.find(c.says), std::string::npos) << got.err;
  }
}

}  // namespace
}  // namespace korvane::tally_cli
