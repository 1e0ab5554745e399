#pragma once
// Signers that the program's card cannot make, made with the openssl command line:
// certificates of any name, issuer, size or key length, and their signatures over
// a signed container's range (SHA-1, PKCS #1 v1.5) written into the container as
// the layout has them. Each function throws with openssl's words when it fails.
#include <string>
#include <utility>

struct OpensslCert {
  std::string der;  // the certificate, DER
  std::string pem;  // the same, PEM
  std::string key;  // its private key, PEM
};

struct OpensslCertSpec {
  OpensslCertSpec(std::string subj, std::string serialNumber)
      : subject(std::move(subj)), serial(std::move(serialNumber)) {}
  std::string subject;  // "/C=HR/O=Firma/CN=Ime" (UTF-8)
  std::string serial;   // as openssl's -set_serial takes it: "0x1001"
  int bits = 1024;
  std::string extensions;  // lines of an extension file ("nsComment = ..."), may be empty
  std::string stringMask;  // the request's string_mask ("default" gives T61String), empty for openssl's own
};

// A certificate issued by the CA (caPem, caKey) in folder, files named after name.
OpensslCert MakeOpensslCert(const std::string& folder, const std::string& name, const OpensslCertSpec& spec,
                            const std::string& caPem, const std::string& caKey);

// Appends a Signer element of cert, signed with its key over the signed range of the
// container file, before its closing "</FileUpload>"; time is the 17 digits of its
// signing time. The container must end as every container does.
void AppendOpensslSigner(const std::string& containerPath, const OpensslCert& cert,
                         const std::string& time = "20261212101112131");

// openssl's verdict on the signature of the container's signer number index (from 0)
// over its signed range with the given certificate (PEM): "" when it verifies.
std::string OpensslVerifyContainerSigner(const std::string& containerPath, size_t index, const std::string& certPem);
