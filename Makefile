# The two commands of the README.  Every target runs inside tools/env, which
# prepares the Debian 13 stack on hosts that lack it.

ENV := tools/env
RUN_FILE :=

ifeq (run,$(firstword $(MAKECMDGOALS)))
  RUN_ARGS := $(wordlist 2,$(words $(MAKECMDGOALS)),$(MAKECMDGOALS))
  RUN_FILE := $(if $(RUN_ARGS),$(abspath $(firstword $(RUN_ARGS))))
  $(eval .PHONY: $(RUN_ARGS))
  $(eval $(RUN_ARGS):;@:)
endif

.PHONY: run test bench build format shell fuzz

run:
	@$(ENV) tools/build run $(RUN_FILE)

test:
	@$(ENV) tools/build test

bench:
	@$(ENV) tools/build bench

build:
	@$(ENV) tools/build build

fuzz:
	@$(ENV) tools/build fuzz

shell:
	@$(ENV) bash

format:
	@find base catalog state providers downloads player app tests bench fuzz tools -name '*.cpp' -o -name '*.h' | xargs clang-format -i
