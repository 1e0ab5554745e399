/*
 * Builds test signers by running the openssl command line through RunOrThrow and Run.
 * MakeOpensslCert generates an RSA key and a request, has the given CA issue the certificate, and
 * then writes a DER copy. AppendOpensslSigner signs the container's range from "<TimeStamp>"
 * through the first "</File>" with SHA-1. It then splices a Signer element holding the hex
 * certificate, the hex signature and the time in before the closing tag.
 * OpensslVerifyContainerSigner hands the same range and the chosen Sign block back to openssl for
 * its verdict.
 */
#include "support/openssl_signer.h"

#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.h"

namespace {

// Single quotes keep paths with spaces or other shell characters whole on the command line.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string Hex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first, upper-case digits: byte 0x3A becomes "3A".
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::vector<unsigned char> Unhex(const std::string& hex) {
  // Reads pairs of hex digits, and a lone trailing digit is ignored: "3A4" gives the single byte
  // 0x3A.
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// "<TimeStamp>" through "</File>", found by plain searching.
std::string SignedRange(const std::string& text) {
  const size_t start = text.find("<TimeStamp>");
  const size_t end = text.find("</File>");
  if (start == std::string::npos || end == std::string::npos) throw std::runtime_error("no signed range");
  // The + 7 keeps the seven characters of "</File>" inside the range.
  return text.substr(start, end + 7 - start);
}

}  // namespace

OpensslCert MakeOpensslCert(const std::string& folder, const std::string& name, const OpensslCertSpec& spec,
                            const std::string& caPem, const std::string& caKey) {
  const std::string base = folder + "/" + name;
  OpensslCert c{base + ".der", base + ".pem", base + ".key"};
  RunOrThrow("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(spec.bits) + " -out " +
             Quote(c.key) + " 2>&1");
  std::string config;
  if (!spec.stringMask.empty()) {
    // The config only sets string_mask and names an empty dn section, so the whole subject comes
    // from -subj.
    WriteAll(base + ".cnf", "[req]\ndistinguished_name=dn\nstring_mask=" + spec.stringMask + "\n[dn]\n");
    config = " -config " + Quote(base + ".cnf");
  }
  RunOrThrow("openssl req -new -utf8" + config + " -key " + Quote(c.key) + " -subj " + Quote(spec.subject) + " -out " +
             Quote(base + ".csr") + " 2>&1");
  std::string ext;
  if (!spec.extensions.empty()) {
    WriteAll(base + ".ext", spec.extensions);
    ext = " -extfile " + Quote(base + ".ext");
  }
  RunOrThrow("openssl x509 -req -in " + Quote(base + ".csr") + " -CA " + Quote(caPem) + " -CAkey " + Quote(caKey) +
             " -set_serial " + spec.serial + " -days 365" + ext + " -out " + Quote(c.pem) + " 2>&1");
  RunOrThrow("openssl x509 -in " + Quote(c.pem) + " -outform DER -out " + Quote(c.der));
  return c;
}

void AppendOpensslSigner(const std::string& containerPath, const OpensslCert& cert, const std::string& time) {
  std::string text = ReadText(containerPath);
  const std::string close = "\r\n</FileUpload>";
  // The splice below relies on this exact CRLF-prefixed close, removing it and writing it back
  // after the Signer.
  if (text.size() < close.size() || text.compare(text.size() - close.size(), close.size(), close) != 0)
    throw std::runtime_error("no container end in " + containerPath);
  TempDir work("signer");
  WriteAll(work.file("range.bin"), SignedRange(text));
  RunOrThrow("openssl dgst -sha1 -sign " + Quote(cert.key) + " -out " + Quote(work.file("sig.bin")) + " " +
             Quote(work.file("range.bin")) + " 2>&1");
  text.resize(text.size() - close.size());
  text += "\r\n<Signer>\r\n<Certificate>\r\n" + Hex(ReadAll(cert.der)) + "\r\n</Certificate>\r\n<Sign>\r\n" +
          Hex(ReadAll(work.file("sig.bin"))) + "\r\n</Sign>\r\n<Time>\r\n" + time + "\r\n</Time>\r\n</Signer>" + close;
  WriteAll(containerPath, text);
}

std::string OpensslVerifyContainerSigner(const std::string& containerPath, size_t index, const std::string& certPem) {
  const std::string text = ReadText(containerPath);
  size_t at = text.find("</File>");
  // Starts at the first "</File>" and advances over index + 1 "<Sign>" markers, so index 0 lands
  // on the first Sign after the files.
  for (size_t i = 0; i <= index && at != std::string::npos; ++i) at = text.find("<Sign>\r\n", at + 1);
  if (at == std::string::npos) return "no signer " + std::to_string(index);
  // The + 8 skips "<Sign>\r\n" to reach the hex digits of the signature.
  const size_t from = at + 8, to = text.find("\r\n</Sign>", from);
  TempDir work("verify");
  WriteAll(work.file("range.bin"), SignedRange(text));
  const std::vector<unsigned char> sig = Unhex(text.substr(from, to - from));
  WriteAll(work.file("sig.bin"), sig.data(), sig.size());
  std::string out;
  RunOrThrow("openssl x509 -in " + Quote(certPem) + " -pubkey -noout > " + Quote(work.file("pub.pem")));
  const int rc = Run("openssl dgst -sha1 -verify " + Quote(work.file("pub.pem")) + " -signature " +
                         Quote(work.file("sig.bin")) + " " + Quote(work.file("range.bin")) + " 2>&1",
                     &out);
  // openssl's output comes back only when verification fails; a success returns an empty string.
  return rc == 0 ? std::string() : out;
}
