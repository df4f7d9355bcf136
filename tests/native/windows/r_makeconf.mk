# A stand-in for what R for Windows' etc/Makeconf gives a package's build: the compile rules
# for .cpp and .rc files and the link variables of R's share/make/winshlib.mk, for Debian's
# mingw-w64 instead of Rtools. check.sh reads it before src/Makevars.win and winshlib.mk, as
# R CMD INSTALL reads the real one, so that the rules of Makevars.win run as they do there.
#   BINPREF     the cross toolchain's prefix, x86_64-w64-mingw32-
#   R_DLL_DIR   where R.dll is (the stand-in for it)
#   USER_FLAGS  a user's flags, on the compile and the link lines
CXX = $(BINPREF)g++ -std=gnu++17
CXXFLAGS = -O2 -Wall $(USER_FLAGS)
RESCOMP = $(BINPREF)windres
NM = $(BINPREF)nm
SED = sed
ALL_CPPFLAGS = -DNDEBUG $(PKG_CPPFLAGS) $(CPPFLAGS)
ALL_CXXFLAGS = $(PKG_CXXFLAGS) $(CXXFLAGS)

# As Rtools links a package DLL: the C and C++ runtimes linked in, R.dll's imports from it.
SHLIB_LD = $(CXX)
SHLIB_LDFLAGS = -shared $(USER_FLAGS)
DLLFLAGS = -static-libgcc -static-libstdc++
LIBR = -L"$(R_DLL_DIR)" -lR
ALL_LIBS = $(PKG_LIBS) $(LIBR)

%.o: %.cpp
	$(CXX) $(ALL_CPPFLAGS) $(ALL_CXXFLAGS) -c $< -o $@
%.o: %.rc
	$(RESCOMP) $(RESFLAGS) -i $< -o $@
