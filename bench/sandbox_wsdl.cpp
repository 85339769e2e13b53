// Writes the sandbox gateway's WSDL document to a file, for generating the gSOAP peer of the sandbox
// benchmark at build time: trovik-sandbox-wsdl FILE.
#include <fstream>
#include <iostream>

#include "sandbox/wsdl_document.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: trovik-sandbox-wsdl FILE\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << trovik::sandbox::GenerateWsdl("http://127.0.0.1:8088/send.asmx");
  out.close();
  if (!out) {
    std::cerr << "trovik-sandbox-wsdl: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
