#include "app/lifecycle.h"

int main() { return relay::app::Run(); }
