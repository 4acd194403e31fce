/* Makes a Wine prefix trust a throwaway certificate authority, as an administrator installs a
 * root on Windows: the certificate goes into the local machine's Root store, which Wine keeps
 * in the prefix's registry and its chain engine reads when it checks a signature.
 *
 * trust_root.exe FILE: adds the DER certificate in FILE. Exits 0 when it is there, 1 when
 * FILE cannot be read, 2 when the store did not take it (no certificate in FILE, say).
 *
 * x86_64-w64-mingw32-gcc -O2 -municode -o trust_root.exe trust_root.c -lcrypt32
 */
#include <windows.h>

#include <wincrypt.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 1;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    BYTE certificate[65536];
    DWORD size = 0;
    const BOOL read = ReadFile(file, certificate, sizeof certificate, &size, NULL);
    CloseHandle(file);
    if (!read || size == 0 || size == sizeof certificate)
        return 1;
    HCERTSTORE root =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!root)
        return 2;
    const BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, certificate, size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, NULL);
    const DWORD error = GetLastError();
    CertCloseStore(root, 0);
    if (!added)
        return error == (DWORD)CRYPT_E_ASN1_BADTAG ? 1 : 2;
    return 0;
}
