// The tollgard executable: everything lives in the library; this only hands over.
#include "app/run.hpp"

int main(int argc, char** argv) { return tollgard::app::run(argc, argv); }
