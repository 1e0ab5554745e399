// Java's own PKCS#11 provider (SunPKCS11) as a client of our middleware module:
// it signs, the card is taken out of its reader and put back through the
// module's control file while the provider holds its sessions, and it signs
// again. A provider that believes its reader's card cannot be taken out keeps
// its dead sessions and never signs again in that process.
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Security;
import java.security.Signature;
import java.util.Arrays;
import java.util.Collections;

public class AcpkcsRemovalTest {
  static Provider provider;
  static final byte[] DATA = "Tarvi Sealdesk".getBytes();
  static final String READERS = "hide-uninitialised yes\n";

  public static void main(String[] args) throws Exception {
    String module = args[0];
    Path control = Paths.get(args[1]);
    char[] pin = args[2].toCharArray();
    Files.writeString(control, READERS);
    provider = Security.getProvider("SunPKCS11").configure("--name=Acpkcs\nlibrary=" + module + "\n");

    byte[] first = sign(pin);
    Files.writeString(control, READERS + "slot 0 absent\n");
    // The module reads its control file a few times a second; the provider looks
    // at the reader whenever it is used.
    for (int i = 0; ; ++i) {
      try {
        sign(pin);
      } catch (Exception e) {
        break;  // the card is gone
      }
      if (i == 600) throw new AssertionError("the provider never saw the card go");
      Thread.sleep(100);
    }
    Files.writeString(control, READERS + "slot 0 present\n");
    byte[] again = null;
    for (int i = 0; again == null; ++i) {
      try {
        again = sign(pin);
      } catch (Exception e) {
        if (i == 600) throw new AssertionError("no signature after the card came back", e);
        Thread.sleep(100);
      }
    }
    if (!Arrays.equals(first, again)) throw new AssertionError("another signature after the card came back");
    System.out.println("signed before and after the card was taken out and put back");
  }

  // Logs in (a no-op while still logged in), signs with the card's key and checks
  // the signature with the card's certificate.
  static byte[] sign(char[] pin) throws Exception {
    KeyStore ks = KeyStore.getInstance("PKCS11", provider);
    ks.load(null, pin);
    for (String alias : Collections.list(ks.aliases())) {
      if (!ks.isKeyEntry(alias)) continue;
      Signature s = Signature.getInstance("SHA256withRSA", provider);
      s.initSign((PrivateKey) ks.getKey(alias, null));
      s.update(DATA);
      byte[] sig = s.sign();
      Signature v = Signature.getInstance("SHA256withRSA", "SunRsaSign");
      v.initVerify(ks.getCertificate(alias).getPublicKey());
      v.update(DATA);
      if (!v.verify(sig)) throw new AssertionError("the signature does not verify");
      return sig;
    }
    throw new AssertionError("no key on the card");
  }
}
