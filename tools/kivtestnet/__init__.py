"""The Kiv test-network launcher, tools/kiv-testnet (see kivtestnet.cli for
its manual)."""
