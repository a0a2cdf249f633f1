// The key that signs the directories of the router-document fuzz seeds
// (a test key, used nowhere else): the directory fuzzer verifies with the
// public half, the seed generator (tests/unit/routerparse_test.cpp) signs
// with the private half.
#pragma once

namespace kiv {

inline constexpr const char *FUZZ_AUTHORITY_NICKNAME = "FuzzAuth";

inline constexpr const char *FUZZ_AUTHORITY_PUBLIC_PEM =
    "-----BEGIN RSA PUBLIC KEY-----\n"
    "MIGJAoGBAN7kc1dDYfWSl3+DdZFTZDjqwQk+RkuBMAbI3SF09rA7i/lNjqjOWztS\n"
    "6kttwyu2I0zFueU3+30hUU6lDtCHqSPC+FrDX4/mpAtV/0dS5CaINfQL4phzyfz+\n"
    "kNJFEgxUHu0LKQ+zNWBu48tQiEeFqp7rTEC6DPI+sNNuIunrRMbRAgMBAAE=\n"
    "-----END RSA PUBLIC KEY-----\n";

inline constexpr const char *FUZZ_AUTHORITY_PRIVATE_PEM =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXAIBAAKBgQDe5HNXQ2H1kpd/g3WRU2Q46sEJPkZLgTAGyN0hdPawO4v5TY6o\n"
    "zls7UupLbcMrtiNMxbnlN/t9IVFOpQ7Qh6kjwvhaw1+P5qQLVf9HUuQmiDX0C+KY\n"
    "c8n8/pDSRRIMVB7tCykPszVgbuPLUIhHhaqe60xAugzyPrDTbiLp60TG0QIDAQAB\n"
    "AoGAT/izkYmxqgSQqsWl9yBugyVnYUOgwRJ3AtgqzwhCQnT7AdXb66Euhph3S9zz\n"
    "+8j73V3MFvwBFaJQo+EA8bza6DhKke3T48xZaHCL3PbN64X1FazHlDcrUxfKhoh3\n"
    "m/ZE7T7+Z28jboXSECbzax6XZ45Aw05PBUn87FyMxYuZsGECQQD4/UaQwfQ8FXrF\n"
    "dUZEdZo323QSDu41tcBuWJQY1sD2meLhtrS9M1sLzXA+ozCoh2o4ZlvQx3wSvJUy\n"
    "rZlWiVm1AkEA5SsRJR4aIOidTZR2Cs7D1u8BHtnnRIHpIk6wR+e4WMj1eiruWx4+\n"
    "glO3RdpalOgWTkEAo9RkaiksKlTTl7k6LQJAF1DYX8vZzBqS0ZTGzLhahaqGNv6w\n"
    "7dSkPXEMBTtu/Giyp0JNsH3zo6pMPYFYmB9+IePr6yQTCUohiopZFpJsFQJAaHg9\n"
    "lKIoXyArtZYcSckAVhcWd632U7C1SsJ8cgscar0RyuOPTVJ4RIlNXzavXHqA0KOp\n"
    "WwYT0KF8VL/exafW8QJBAITL6c3b9ILbE/ruS5kNl9L+xM+JJyuD/9rQnBImgaHo\n"
    "zHvR5f9GUC6MrRNEhWfh8ktcjokhkFyhV2ZV0tTft/g=\n"
    "-----END RSA PRIVATE KEY-----\n";

}  // namespace kiv
