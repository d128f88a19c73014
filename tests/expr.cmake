# Condition expressions: lexer, syntax check, postfix conversion, evaluation.
am_add_test(test_expr
  SOURCES test_expr_lexer.cpp test_expr_syntax.cpp test_expr_postfix.cpp test_expr_eval.cpp
          test_expr_property.cpp
  LIBS alarm_core)
