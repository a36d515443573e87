// The scripted platform of the client tests, compiled into this test executable as well.
#include "unit/client/fake_platform.cpp"
