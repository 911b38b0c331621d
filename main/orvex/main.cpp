/*
 * Hands the command line to orvex::client::Main and returns its result.
 */
#include "client/main.h"

int main(int argc, char** argv) { return orvex::client::Main(argc, argv); }
