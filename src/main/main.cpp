// Quorvel Desktop: keeps one local folder backed up to the user's Quorvel account.

#include "main/startup.h"

int main(int argc, char** argv) {
    return fun_Main(argc, argv);
}
