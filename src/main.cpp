// The quiz program. The command line is accepted and ignored.
#include "quiz_run.h"

int main() { quiz::run_quiz(); }
