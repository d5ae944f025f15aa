#include "app/run.hpp"

int main() { return lindevar::app::run(); }
