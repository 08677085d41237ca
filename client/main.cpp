// The desktop client's entry.
#include "client/ui/client_main.hpp"

int main(int argc, char** argv) { return velso::client::client_main(argc, argv); }
