// The functions whose values fill the lookup tables, and the J1 approximation behind the jinc.
#ifndef ZERPINA_CORE_GENERATORS_H
#define ZERPINA_CORE_GENERATORS_H

namespace zerpina {

// Approximation of the Bessel function J1(x), rational below 8, asymptotic from 8 on.
// Called with x >= 1e-12 only; it takes no absolute value.
double bessel_j1(double x);

double sine_generator(double u); // sin(u)
double sinc_generator(double u); // sin(u) / u, 1 near 0
double jinc_generator(double u); // bessel_j1(u) / u, 0.5 at and below 1e-12

} // namespace zerpina

#endif
