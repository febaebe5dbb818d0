// Running a function while every processor is stopped with interrupts off.
#pragma once
#include <krevo/cpumask.h>

namespace krevo {

// Runs fn(data) with the machine stopped; fn's result.
int stop_machine(int (*fn)(void*), void* data, const cpumask* cpus);

}  // namespace krevo
