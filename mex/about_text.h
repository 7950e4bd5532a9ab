// The about notice that the Windows module prints once per load: 36 lines, no percent sign.
#ifndef ZERPINA_ABOUT_TEXT_H
#define ZERPINA_ABOUT_TEXT_H

// Printed through a "%s" format, byte for byte; it holds no percent sign all the same.
static const char ABOUT_TEXT[] =
    "\n"
    " zerpina: model holograms of spherical particles, made and maintained by\n"
    "\n"
    " \n"
    "    the zerpina developers,\n"
    "    the zerpina project for in-line digital holography of particles,\n"
    "    an open effort in computational imaging.\n"
    "\n"
    " \n"
    " Any work that uses this module should cite the following references:\n"
    "\n"
    " \n"
    " [1] B. J. Thompson, J. H. Ward and W. R. Zinky,\n"
    "     \"Application of hologram techniques for particle size analysis\",\n"
    "     Applied Optics 6, 519-526 (1967).\n"
    "\n"
    " \n"
    " [2] G. A. Tyler and B. J. Thompson,\n"
    "     \"Fraunhofer holography applied to particle size analysis: a reassessment\",\n"
    "     Optica Acta 23, 685-700 (1976).\n"
    "\n"
    " \n"
    " [3] J. D. Trolinger,\n"
    "     \"Particle field holography\",\n"
    "     Optical Engineering 14, 383-392 (1975).\n"
    "\n"
    " \n"
    " [4] J. Katz and J. Sheng,\n"
    "     \"Applications of holography in fluid mechanics and particle dynamics\",\n"
    "     Annual Review of Fluid Mechanics 42, 531-555 (2010).\n"
    "\n"
    "  \n"
    " For further information, write to zerpina@example.org\n"
    "  \n"
    "  \n"
    "  ";

#endif // ZERPINA_ABOUT_TEXT_H
