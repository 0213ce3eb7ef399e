/*
 * Exercises the Kerberos acceptor. setup_gss_service_name and Acquire_Server_Credentials run, in
 * that order, before try_kerberos_authentication or a GSS_AUTH object judges a token, and
 * kerberos_release frees the shared state when a suite ends. Tokens are built by hand with der and
 * spnego_init, either raw or wrapped in SPNEGO. The first suite works from a key table alone and
 * checks that malformed, foreign or over-long tokens are refused without their text reaching the
 * log. The second builds a one-off realm whose KDC issues a real ticket up front, then checks that
 * the ticket signs in once, is refused when replayed and fails when altered. Both suites steer the
 * library through environment variables set in SetUpTestSuite.
 */
#include "auth/kerberos.h"

#include <gssapi/gssapi_krb5.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/compat.h"
#include "testutil.h"

namespace {

const std::string OID_SPNEGO("\x2b\x06\x01\x05\x05\x02", 6);
const std::string OID_KRB5("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9);
const std::string OID_NTLM("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a", 10);

// Prefixes content with a tag byte and its length: one byte below 0x80, else 0x82 and two length
// bytes. For example, 300 bytes of content give 0x82 0x01 0x2c.
std::string der(unsigned char tag, const std::string &content) {
  std::string out(1, char(tag));
  if (content.size() >= 0x80) {
    out += "\x82";
    out += char(content.size() >> 8);
  }
  out += char(content.size() & 0xff);
  return out + content;
}

// Wraps mech_token as a SPNEGO initial token: a 0x60 frame holds OID_SPNEGO and a 0xa0 field
// around a sequence. In that sequence the 0xa0 field offers first_mech as the only mechanism and
// the 0xa2 field carries mech_token as an octet string (0x04).
std::string spnego_init(const std::string &first_mech, const std::string &mech_token) {
  const std::string fields = der(0xa0, der(0x30, der(0x06, first_mech))) + der(0xa2, der(0x04, mech_token));
  return der(0x60, der(0x06, OID_SPNEGO) + der(0xa0, der(0x30, fields)));
}

// A Kerberos GSS token whose AP-REQ is garbage: framed well enough to reach the library's
// decoder, which must refuse it.
std::string bogus_krb5_token() {
  return der(0x60, der(0x06, OID_KRB5) + std::string("\x01\x00", 2) + der(0x6e, std::string(64, 'Z')));
}

// Acceptor credentials from a key table made for the test, with no KDC: enough for the
// library to take and judge tokens.
class Kerberos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qm_krb_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ + "/krb5.conf") << "[libdefaults]\n default_realm = QM.TEST\n"
                                          "[realms]\n QM.TEST = {\n  kdc = 127.0.0.1:1\n }\n";
    const std::string command = "printf 'addent -password -p HTTP/proxy.qm.test@QM.TEST -k 1 -e "
                                "aes256-cts-hmac-sha1-96\\nsecret\\nwkt " +
                                dir_ + "/http.keytab\\nquit\\n' | ktutil >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The library finds the configuration, the key table and the replay cache directory only
    // through these variables, so they are set before any credential is acquired.
    setenv("KRB5_CONFIG", (dir_ + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KTNAME", ("FILE:" + dir_ + "/http.keytab").c_str(), 1);
    setenv("KRB5RCACHEDIR", dir_.c_str(), 1);
  }
  // Releases the acceptor's credentials before the directory holding the key table is removed.
  static void TearDownTestSuite() {
    kerberos_release();
    std::system(("rm -rf " + dir_).c_str());
  }
  static std::string dir_;
};
std::string Kerberos::dir_;

// setup_gss_service_name accepts all three names; only acquisition judges them against the key
// table.
TEST_F(Kerberos, AcquiresCredentialsOnlyForAPrincipalOfTheKeyTable) {
  ASSERT_EQ(setup_gss_service_name("HTTP/proxy.qm.test@QM.TEST"), 0);
  EXPECT_EQ(Acquire_Server_Credentials(), 0);
  EXPECT_TRUE(kerberos_ready());

  // A failed acquisition also clears the readiness left by the earlier success.
  ASSERT_EQ(setup_gss_service_name("HTTP/elsewhere.qm.test@QM.TEST"), 0);
  EXPECT_EQ(Acquire_Server_Credentials(), -1);
  EXPECT_FALSE(kerberos_ready());

  // The literal "gss_c_no_name" also acquires with this key table.
  ASSERT_EQ(setup_gss_service_name("gss_c_no_name"), 0);
  EXPECT_EQ(Acquire_Server_Credentials(), 0);
  EXPECT_TRUE(kerberos_ready());
}

TEST_F(Kerberos, RefusesTokensThatDoNotCompleteAndLogsNoTokenValue) {
  ASSERT_EQ(setup_gss_service_name("HTTP/proxy.qm.test@QM.TEST"), 0);
  ASSERT_EQ(Acquire_Server_Credentials(), 0);
  // Sixteen bytes named as an NTLM type 1 message, used raw, inside SPNEGO and in the next test.
  const std::string ntlm_type1("NTLMSSP\0\x01\0\0\0\x07\x82\x08\xa2", 16);
  struct Case {
    const char *name;
    std::string authorization;
  };
  // Each case fails before a context completes: a header without a blank, text that is not base64,
  // an empty token, Kerberos garbage raw or in SPNEGO, SPNEGO offering NTLM first, SPNEGO cut to
  // 40 bytes, an NTLM header, and 200 bytes all equal to the outer frame tag.
  const Case cases[] = {
      {"no blank", "Negotiate"},
      {"not base64", "Negotiate !!!*"},
      {"empty token", "Negotiate "},
      {"garbage kerberos token", "Negotiate " + base64_encode(bogus_krb5_token())},
      {"garbage kerberos token in SPNEGO", "Negotiate " + base64_encode(spnego_init(OID_KRB5, bogus_krb5_token()))},
      {"SPNEGO offering NTLM first", "Negotiate " + base64_encode(spnego_init(OID_NTLM, ntlm_type1))},
      {"malformed SPNEGO", "Negotiate " + base64_encode(spnego_init(OID_KRB5, bogus_krb5_token()).substr(0, 40))},
      {"raw NTLM negotiate message", "NTLM " + base64_encode(ntlm_type1)},
      {"random bytes", "Negotiate " + base64_encode(std::string(200, '\x60'))},
  };
  for (const auto &c : cases) {
    // A fresh capture per case, so each case's log is checked on its own.
    LogCapture log;
    const KerberosOutcome outcome = try_kerberos_authentication(c.authorization, "10.0.0.9", 8192);
    // Every refusal here reports GSS_AUTH_CONTINUE with no user and no challenge to send back.
    EXPECT_EQ(outcome.status, GSS_AUTH_CONTINUE) << c.name;
    EXPECT_TRUE(outcome.user.empty()) << c.name;
    EXPECT_TRUE(outcome.challenge.empty()) << c.name;
    const auto blank = c.authorization.find(' ');
    // The log is only searched when at least four characters follow the blank, so "Negotiate" and
    // "Negotiate " are skipped while "!!!*" is searched.
    if (blank != std::string::npos && c.authorization.size() > blank + 4) {
      const std::string token = c.authorization.substr(blank + 1);
      for (const auto &line : log.lines()) EXPECT_EQ(line.find(token), std::string::npos) << c.name << ": " << line;
    }
  }
}

TEST_F(Kerberos, NamesTheTypeOfARawNtlmMessage) {
  ASSERT_EQ(setup_gss_service_name("HTTP/proxy.qm.test@QM.TEST"), 0);
  ASSERT_EQ(Acquire_Server_Credentials(), 0);
  LogCapture log;
  try_kerberos_authentication("NTLM " + base64_encode(std::string("NTLMSSP\0\x01\0\0\0\x07\x82\x08\xa2", 16)),
                              "10.0.0.9", 8192);
  // The NTLM message is refused, yet its type is named in the log.
  EXPECT_TRUE(log.has("received type 1 NTLM token"));
}

TEST_F(Kerberos, DropsAnOverLongTokenBeforeTheLibrarySeesIt) {
  ASSERT_EQ(setup_gss_service_name("HTTP/proxy.qm.test@QM.TEST"), 0);
  ASSERT_EQ(Acquire_Server_Credentials(), 0);
  const std::string text = base64_encode(spnego_init(OID_KRB5, bogus_krb5_token()));
  // The constructor's argument bounds the base64 text. One character under the text's length
  // refuses the token before decoding, and validation then rejects outright.
  GSS_AUTH bounded(text.size() - 1);
  EXPECT_EQ(bounded.base64_to_input_token(text), -1);
  EXPECT_EQ(bounded.validate_security_credentials(), GSS_AUTH_REJECTED);

  // A bound equal to the text length admits it. The SPNEGO frame is recognised, but the inner
  // Kerberos garbage is rejected with no user and no reply token.
  GSS_AUTH fitting(text.size());
  EXPECT_EQ(fitting.base64_to_input_token(text), 0);
  EXPECT_TRUE(fitting.spnego());
  EXPECT_EQ(fitting.validate_security_credentials(), GSS_AUTH_REJECTED);
  EXPECT_TRUE(fitting.user().empty());
  EXPECT_TRUE(fitting.output_base64().empty());
}

// A throw-away realm: a KDC runs just long enough to issue alice a ticket for the proxy's
// service, which then stays in her credential cache; the acceptor works from the key table.
class KerberosRealm : public ::testing::Test {
 protected:
  // Writes client and KDC configuration on one free loopback port, with DNS and reverse lookups
  // off so the principal is used as written. It then points the library at those files and at a
  // credential cache, key table and replay directory, all inside the private directory.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qm_realm_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const int port = free_port();
    ASSERT_GT(port, 0);
    const std::string p = std::to_string(port);
    std::ofstream(dir_ + "/krb5.conf") << "[libdefaults]\n default_realm = QM.TEST\n dns_lookup_kdc = false\n"
                                          " dns_canonicalize_hostname = false\n rdns = false\n"
                                          "[realms]\n QM.TEST = {\n  kdc = 127.0.0.1:" << p << "\n }\n";
    std::ofstream(dir_ + "/kdc.conf") << "[kdcdefaults]\n kdc_listen = 127.0.0.1:" << p
                                      << "\n kdc_tcp_listen = 127.0.0.1:" << p << "\n[realms]\n QM.TEST = {\n"
                                      << "  database_name = " << dir_ << "/principal\n  key_stash_file = " << dir_
                                      << "/stash\n }\n[logging]\n kdc = FILE:" << dir_ << "/kdc.log\n";
    setenv("KRB5_CONFIG", (dir_ + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (dir_ + "/kdc.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + dir_ + "/cc").c_str(), 1);
    setenv("KRB5_KTNAME", ("FILE:" + dir_ + "/http.keytab").c_str(), 1);
    setenv("KRB5RCACHEDIR", dir_.c_str(), 1);
    // Creates the realm database, alice and the service principal, exports the service key to the
    // key table and starts the KDC in the background. kinit is retried up to ten times half a
    // second apart while the KDC comes up, and kvno puts a service ticket in alice's cache. The
    // exit code is kept and the KDC is killed before it is returned, so the tests work from the
    // cached ticket with no KDC running.
    const std::string script =
        "cd " + dir_ + " && kdb5_util create -s -r QM.TEST -P masterpw >setup.log 2>&1"
        " && kadmin.local -q 'addprinc -pw alicepw alice' >>setup.log 2>&1"
        " && kadmin.local -q 'addprinc -randkey HTTP/proxy.qm.test' >>setup.log 2>&1"
        " && kadmin.local -q 'ktadd -k " + dir_ + "/http.keytab HTTP/proxy.qm.test' >>setup.log 2>&1"
        " && (krb5kdc -n -P kdc.pid >>setup.log 2>&1 &)"
        " && for i in 1 2 3 4 5 6 7 8 9 10; do sleep 0.5;"
        " echo alicepw | kinit alice >>setup.log 2>&1 && break; done"
        " && kvno HTTP/proxy.qm.test >>setup.log 2>&1;"
        " rc=$?; [ -f kdc.pid ] && kill $(cat kdc.pid); exit $rc";
    // On failure the setup log is put into the failure message.
    if (std::system(script.c_str()) != 0) {
      std::ifstream log(dir_ + "/setup.log");
      FAIL() << "realm set-up failed:\n" << std::string(std::istreambuf_iterator<char>(log), {});
    }
  }
  static void TearDownTestSuite() {
    kerberos_release();
    std::system(("rm -rf " + dir_).c_str());
  }
  // A port the KDC can take (its UDP one is what the clients try first).
  static int free_port() {
    // Binding to port 0 lets the kernel pick a free UDP port, which getsockname reads back. The
    // socket is then closed so the KDC can bind the same number, and -1 is returned if either call
    // fails.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    ::close(fd);
    return ok ? ntohs(a.sin_port) : -1;
  }
  // A fresh initial token of alice for the proxy's service.
  static std::string client_token(OM_uint32 flags = 0) {
    // Imports the service name as a Kerberos principal and starts a raw Kerberos context from the
    // default credentials, alice's cache, with the given flags. Its first output token is
    // returned; the context is deleted at once so nothing continues it, and the buffer and name
    // are freed.
    OM_uint32 minor = 0;
    const std::string principal = "HTTP/proxy.qm.test@QM.TEST";
    gss_buffer_desc text{principal.size(), const_cast<char *>(principal.data())};
    gss_name_t target = GSS_C_NO_NAME;
    EXPECT_FALSE(GSS_ERROR(gss_import_name(&minor, &text, GSS_KRB5_NT_PRINCIPAL_NAME, &target)));
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    const OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context, target, gss_mech_krb5, flags,
                                                 0, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &out,
                                                 nullptr, nullptr);
    EXPECT_FALSE(GSS_ERROR(major)) << major << " " << minor;
    std::string token(static_cast<const char *>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    gss_release_name(&minor, &target);
    return token;
  }
  static std::string dir_;
};
std::string KerberosRealm::dir_;

TEST_F(KerberosRealm, SignsOnATicketOnceWhetherRawOrInSpnego) {
  ASSERT_EQ(setup_gss_service_name("HTTP/proxy.qm.test@QM.TEST"), 0);
  ASSERT_EQ(Acquire_Server_Credentials(), 0);
  struct Case {
    const char *name;
    std::string authorization;
  };
  // Each case gets its own token, because a token used once is a replay afterwards; for that
  // reason the SPNEGO case calls client_token afresh instead of wrapping raw.
  const std::string raw = client_token();
  // GSS_C_MUTUAL_FLAG asks the acceptor for a reply; sign-in must still succeed and yield alice.
  const std::string mutual = client_token(GSS_C_MUTUAL_FLAG);
  const Case cases[] = {
      {"raw kerberos", "Negotiate " + base64_encode(raw)},
      {"SPNEGO", "Negotiate " + base64_encode(spnego_init(OID_KRB5, client_token()))},
      {"mutual authentication", "Negotiate " + base64_encode(mutual)},
  };
  for (const auto &c : cases) {
    LogCapture log;
    const KerberosOutcome first = try_kerberos_authentication(c.authorization, "10.0.0.9", 8192);
    EXPECT_EQ(first.status, GSS_AUTH_OK) << c.name;
    EXPECT_EQ(first.user, "alice@QM.TEST") << c.name;
    // The replay cache stays on: the same ticket a second time is refused.
    const KerberosOutcome replayed = try_kerberos_authentication(c.authorization, "10.0.0.9", 8192);
    EXPECT_EQ(replayed.status, GSS_AUTH_CONTINUE) << c.name;
    EXPECT_TRUE(replayed.user.empty()) << c.name;
    // Drops the ten characters of "Negotiate " and looks for the token's first 40 base64
    // characters in every log line.
    const std::string token = c.authorization.substr(10);
    for (const auto &line : log.lines()) EXPECT_EQ(line.find(token.substr(0, 40)), std::string::npos) << line;
  }
}

TEST_F(KerberosRealm, RefusesATamperedTicket) {
  ASSERT_EQ(setup_gss_service_name("HTTP/proxy.qm.test@QM.TEST"), 0);
  ASSERT_EQ(Acquire_Server_Credentials(), 0);
  std::string token = client_token();
  // A flipped byte deep in the encrypted part: the ticket no longer decrypts.
  token[token.size() - 20] = static_cast<char>(token[token.size() - 20] ^ 0x55);
  const KerberosOutcome outcome = try_kerberos_authentication("Negotiate " + base64_encode(token), "10.0.0.9", 8192);
  // A ticket that no longer decrypts is refused the same way as garbage: continue, no user, no
  // challenge.
  EXPECT_EQ(outcome.status, GSS_AUTH_CONTINUE);
  EXPECT_TRUE(outcome.user.empty());
  EXPECT_TRUE(outcome.challenge.empty());
}

}  // namespace
