"""Relay rewrites for models imported into TVM.

The passes live in the compiled module ``tvm.relay.ostrel._ostrel``; importing
this package alone loads nothing.
"""
