// The `/usr/bin/xattr` stand-in: extended attributes such as the download
// quarantine have no meaning for the files here, so every call succeeds and
// changes nothing.
int main() { return 0; }
